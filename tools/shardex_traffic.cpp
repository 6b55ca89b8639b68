// Sends sample traffic to shardex's input queue and shows what reached the shards.
//   shardex-traffic setup   --url U --vhost V --exchange E --prefix P --shards N
//   shardex-traffic send    --url U --vhost V --queue Q [--devices D] [--repeat R]
//   shardex-traffic collect --url U --vhost V --prefix P --shards N [--show K]
//   shardex-traffic load    --url U --vhost V --queue Q --count C
//   shardex-traffic drain   --url U --vhost V --prefix P --shards N --count C
// setup declares the output exchange and one queue per shard (named after its
// routing key); send publishes the sample mix with confirms; collect drains
// the shard queues and prints what each got. For measurements, load fills a
// durable queue with C small JSON bodies (device numbers 0..999), and drain
// takes C messages from the shard queues and prints how fast they came.
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "amqp/qamqpqueue.h"
#include "sample_traffic.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QTextStream>
#include <QThread>

#include <functional>

namespace {

QTextStream out(stdout);

bool runUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    return true;
}

bool connectClient(QAmqpClient& client, const QString& url, const QString& vhost)
{
    client.setConnectionName(QStringLiteral("shardex-traffic"));
    client.connectToHost(url);
    client.setVirtualHost(vhost);
    if (!runUntil([&] { return client.isConnected(); }, 10000)) {
        const QString why = client.error().text;
        out << "cannot connect to the broker" << (why.isEmpty() ? QString() : QStringLiteral(": ") + why) << "\n";
        return false;
    }
    return true;
}

int setup(QAmqpClient& client, const QString& exchangeName, const QString& prefix, int shards)
{
    QAmqpExchange* exchange = client.createExchange(exchangeName);
    int declared = 0;
    QObject::connect(exchange, &QAmqpExchange::declared, [&] { ++declared; });
    exchange->declare(QStringLiteral("direct"));
    int bound = 0;
    for (int i = 0; i < shards; ++i) {
        const QString key = prefix + QString::number(i);
        QAmqpQueue* queue = client.createQueue(key);
        QObject::connect(queue, &QAmqpQueue::declared, [queue, exchangeName, key] { queue->bind(exchangeName, key); });
        QObject::connect(queue, &QAmqpQueue::bound, [&] { ++bound; });
        queue->declare(0);
    }
    if (!runUntil([&] { return declared == 1 && bound == shards; }, 10000)) {
        out << "setup did not complete\n";
        return 1;
    }
    out << "exchange " << exchangeName << " with " << shards << " shard queues " << prefix << "0.."
        << prefix << shards - 1 << "\n";
    return 0;
}

int send(QAmqpClient& client, const QString& queue, int devices, int repeat)
{
    QAmqpExchange* exchange = client.createExchange(QString()); // the default exchange: routing key = queue
    exchange->enableConfirms();
    int confirmed = 0, failed = 0;
    QObject::connect(exchange, &QAmqpExchange::confirmed, [&] { ++confirmed; });
    QObject::connect(exchange, &QAmqpExchange::failed, [&] { ++failed; });
    const QList<SampleBody> mix = sampleMix(devices);
    int sent = 0;
    for (int r = 0; r < repeat; ++r) {
        for (const SampleBody& b : mix) {
            if (r == 0)
                out << "  sending " << b.what << "\n";
            exchange->publish(b.body, queue, QString());
            ++sent;
        }
    }
    runUntil([&] { return confirmed + failed == sent; }, 30000);
    out << "sent " << sent << " bodies to queue " << queue << ": " << confirmed << " confirmed, " << failed
        << " failed\n";
    return confirmed == sent ? 0 : 1;
}

int collect(QAmqpClient& client, const QString& prefix, int shards, int show)
{
    struct Shard {
        QList<QPair<QByteArray, QString>> messages;
    };
    QMap<int, Shard> got;
    QElapsedTimer idle;
    idle.start();
    for (int i = 0; i < shards; ++i) {
        QAmqpQueue* queue = client.createQueue(prefix + QString::number(i));
        QObject::connect(queue, &QAmqpQueue::messageReceived, [&, queue, i] {
            const QAmqpMessage m = queue->dequeue();
            got[i].messages.append(qMakePair(m.payload(), m.property(QAmqpMessage::ContentType).toString()));
            idle.restart();
        });
        queue->consume(QAmqpQueue::coNoAck);
    }
    runUntil([&] { return idle.elapsed() > 1500; }, 60000);
    int total = 0;
    for (int i = 0; i < shards; ++i) {
        const QList<QPair<QByteArray, QString>>& messages = got[i].messages;
        QMap<QString, int> types;
        for (const auto& m : messages)
            ++types[m.second];
        QStringList summary;
        for (auto it = types.constBegin(); it != types.constEnd(); ++it)
            summary << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
        out << "shard " << prefix << i << ": " << messages.size() << " messages (" << summary.join(QStringLiteral(", "))
            << ")\n";
        for (int k = 0; k < qMin(show, messages.size()); ++k)
            out << "    " << describeBody(messages[k].first, messages[k].second) << "\n";
        total += messages.size();
    }
    out << "total " << total << " messages on " << shards << " shards\n";
    return 0;
}

int load(QAmqpClient& client, const QString& queueName, int count)
{
    QAmqpQueue* queue = client.createQueue(queueName);
    bool declared = false;
    QObject::connect(queue, &QAmqpQueue::declared, [&] { declared = true; });
    queue->declare(QAmqpQueue::Durable);
    QAmqpExchange* exchange = client.createExchange(QString());
    exchange->enableConfirms();
    int confirmed = 0, failed = 0;
    QObject::connect(exchange, &QAmqpExchange::confirmed, [&] { ++confirmed; });
    QObject::connect(exchange, &QAmqpExchange::failed, [&] { ++failed; });
    if (!runUntil([&] { return declared; }, 10000)) {
        out << "cannot declare queue " << queueName << "\n";
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        exchange->publish(jsonBody(i % 1000, i), queueName, QStringLiteral("text/plain"));
        if (i % 1000 == 999) // let the confirms in now and then, as a producer would
            QCoreApplication::processEvents();
    }
    runUntil([&] { return confirmed + failed == count; }, 120000);
    out << "loaded " << confirmed << " bodies into queue " << queueName << "\n";
    return confirmed == count ? 0 : 1;
}

int drain(QAmqpClient& client, const QString& prefix, int shards, int count)
{
    int got = 0;
    QElapsedTimer clock;
    qint64 first = -1, last = -1;
    clock.start();
    for (int i = 0; i < shards; ++i) {
        QAmqpQueue* queue = client.createQueue(prefix + QString::number(i));
        QObject::connect(queue, &QAmqpQueue::messageReceived, [&, queue] {
            while (!queue->isEmpty()) {
                queue->dequeue();
                if (first < 0)
                    first = clock.nsecsElapsed();
                last = clock.nsecsElapsed();
                ++got;
            }
        });
        queue->consume(QAmqpQueue::coNoAck);
    }
    if (!runUntil([&] { return got >= count; }, 300000)) {
        out << "drained only " << got << " of " << count << " messages\n";
        return 1;
    }
    const double seconds = double(last - first) / 1e9;
    out << "drained " << got << " messages in " << QString::number(seconds, 'f', 3) << " s: "
        << QString::number(seconds > 0 ? double(got) / seconds : 0, 'f', 0) << " msgs/s\n";
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sample traffic for shardex: setup, send, collect"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("setup, send, collect, load or drain"));
    const QCommandLineOption url(QStringLiteral("url"), QStringLiteral("broker URL"), QStringLiteral("url"),
                                 QStringLiteral("amqp://guest:guest@127.0.0.1:5672/"));
    const QCommandLineOption vhost(QStringLiteral("vhost"), QStringLiteral("virtual host"), QStringLiteral("vhost"),
                                   QStringLiteral("/"));
    const QCommandLineOption exchange(QStringLiteral("exchange"), QStringLiteral("output exchange"), QStringLiteral("name"));
    const QCommandLineOption prefix(QStringLiteral("prefix"), QStringLiteral("routing key prefix"), QStringLiteral("prefix"));
    const QCommandLineOption shards(QStringLiteral("shards"), QStringLiteral("shard count"), QStringLiteral("n"),
                                    QStringLiteral("4"));
    const QCommandLineOption queue(QStringLiteral("queue"), QStringLiteral("input queue"), QStringLiteral("name"));
    const QCommandLineOption devices(QStringLiteral("devices"), QStringLiteral("devices in the mix"), QStringLiteral("n"),
                                     QStringLiteral("6"));
    const QCommandLineOption repeat(QStringLiteral("repeat"), QStringLiteral("times the mix is sent"), QStringLiteral("n"),
                                    QStringLiteral("1"));
    const QCommandLineOption show(QStringLiteral("show"), QStringLiteral("bodies shown per shard"), QStringLiteral("n"),
                                  QStringLiteral("3"));
    const QCommandLineOption count(QStringLiteral("count"), QStringLiteral("bodies to load or drain"), QStringLiteral("n"),
                                   QStringLiteral("100000"));
    parser.addOptions({url, vhost, exchange, prefix, shards, queue, devices, repeat, show, count});
    parser.process(app);

    const QString command = parser.positionalArguments().value(0);
    QAmqpClient client;
    const QStringList commands = {QStringLiteral("setup"), QStringLiteral("send"), QStringLiteral("collect"),
                                  QStringLiteral("load"), QStringLiteral("drain")};
    if (!commands.contains(command)) {
        out << parser.helpText();
        return 2;
    }
    if (!connectClient(client, parser.value(url), parser.value(vhost)))
        return 1;
    if (command == QLatin1String("setup"))
        return setup(client, parser.value(exchange), parser.value(prefix), parser.value(shards).toInt());
    if (command == QLatin1String("send"))
        return send(client, parser.value(queue), parser.value(devices).toInt(), parser.value(repeat).toInt());
    if (command == QLatin1String("load"))
        return load(client, parser.value(queue), parser.value(count).toInt());
    if (command == QLatin1String("drain"))
        return drain(client, parser.value(prefix), parser.value(shards).toInt(), parser.value(count).toInt());
    return collect(client, parser.value(prefix), parser.value(shards).toInt(), parser.value(show).toInt());
}
