// The shard router in this process, against the test broker: routing,
// acknowledgement and restarts. Each test has its own vhost and settings file.
#include "complex_message.pb.h"
#include "config/rabbit_config.h"
#include "router/rabbit_connector.h"
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "app/metrics_server.h"
#include "app/metrics_text.h"
#include "support/http_get.h"
#include "support/log_file.h"
#include "support/metrics_page.h"
#include "support/process_memory.h"
#include "support/tcp_proxy.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace {


QByteArray envelope(int type, qint32 modem, bool heartbeat = false)
{
    binary_struct::ComplexMessage m;
    m.set_type(binary_struct::MsgType(type));
    if (heartbeat)
        m.mutable_heartbeat()->set_bs_id(1);
    else
        m.mutable_payload()->set_modem_id(modem);
    const std::string s = m.SerializeAsString();
    return QByteArray(s.data(), int(s.size()));
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestBroker::instance().available()) << "no test broker";
        QJsonArray ops{peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("shards")}})};
        for (int i = 0; i < 4; ++i) {
            const QString q = QStringLiteral("s%1").arg(i);
            ops.append(peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), q}}));
            ops.append(peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), q},
                                                   {QStringLiteral("exchange"), QStringLiteral("shards")},
                                                   {QStringLiteral("key"), QStringLiteral("p%1").arg(i)}}));
        }
        runPeer(vhost.name(), ops);
    }

    QString writeSettings(const QString& extra = QString(), const QString& publisherPath = QString(), int prefetch = 8)
    {
        const QString url = TestBroker::instance().url();
        const QString text = QStringLiteral("[receiver]\npath=%1\nvhost=%2\nr_que=in\nmode=0\nprefetch_count=%5\n"
                                            "[publisher]\npath=%3\nvhost=%2\nexchange=shards\n"
                                            "routing_key_prefix=p\nshard_count=4\n%4")
                                 .arg(url, vhost.name(), publisherPath.isEmpty() ? url : publisherPath, extra)
                                 .arg(prefetch);
        QFile f(settingsPath);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
        return settingsPath;
    }
    void send(const QList<QByteArray>& bodies)
    {
        runPeer(vhost.name(), {peerPublish(QString(), QStringLiteral("in"), bodies)});
    }
    // What shard i received: body and content type of each message, in order.
    QList<QPair<QByteArray, QString>> shard(int i, int expected)
    {
        const QJsonArray got = runPeer(vhost.name(), {peerOp(QStringLiteral("wait_get"),
                                                         {{QStringLiteral("queue"), QStringLiteral("s%1").arg(i)},
                                                          {QStringLiteral("count"), expected},
                                                          {QStringLiteral("timeout"), 10}})})[0]
                                   .toArray();
        QList<QPair<QByteArray, QString>> out;
        for (const QJsonValue& m : got)
            out.append(qMakePair(peerBody(m), m.toObject().value(QStringLiteral("content_type")).toString()));
        return out;
    }
    bool inputSettled(int timeoutMs = 20000)
    {
        return waitFor([&] {
            const QJsonObject q = vhost.queue(QStringLiteral("in"));
            return !q.isEmpty() && q.value(QStringLiteral("messages_ready")).toInt() == 0
                   && q.value(QStringLiteral("messages_unacknowledged")).toInt() == 0;
        }, timeoutMs);
    }
    int unacknowledged() { return vhost.queue(QStringLiteral("in")).value(QStringLiteral("messages_unacknowledged")).toInt(); }
    // The bodies every shard holds now, without waiting.
    QList<QByteArray> takeAll()
    {
        QJsonArray ops;
        for (int i = 0; i < 4; ++i)
            ops.append(peerOp(QStringLiteral("get"), {{QStringLiteral("queue"), QStringLiteral("s%1").arg(i)}}));
        QList<QByteArray> out;
        for (const QJsonValue& result : runPeer(vhost.name(), ops))
            for (const QJsonValue& m : result.toArray())
                out.append(peerBody(m));
        return out;
    }
    bool consuming()
    {
        return waitFor([&] { return vhost.queue(QStringLiteral("in")).value(QStringLiteral("consumers")).toInt() == 1; }, 20000);
    }

    TestVhost vhost{QStringLiteral("router")};
    QTemporaryDir dir;
    QString settingsPath = dir.filePath(QStringLiteral("shardex.ini"));
    LogFile log{3};
};

} // namespace

TEST_F(RouterTest, EachBodyGoesToItsShardOrToEveryShardUnchanged)
{
    RabbitConfig settings(writeSettings());
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log.grep(QStringLiteral("shard: %1, routing key: p%1").arg(i)).size(), 1);
    ASSERT_TRUE(consuming()) << log.raw().toStdString();

    const QByteArray ten(R"({"modem_id":10,"x":"caf)" "\xc3\xa9" R"("})");
    const QByteArray none(R"({"other":1})");
    const QByteArray minusTwo(R"({"modem_id":-2})");
    const QByteArray text777(R"({"modem_id":"777"})");
    const QByteArray seven = envelope(0, 7);
    const QByteArray heartbeat = envelope(1, 0, true);
    send({ten, none, minusTwo, text777, seven, heartbeat});

    const QString text = QStringLiteral("text/plain"), binary = QStringLiteral("application/octet-stream");
    using Got = QList<QPair<QByteArray, QString>>;
    EXPECT_EQ(shard(0, 3), (Got{{none, text}, {text777, text}, {heartbeat, binary}}));
    EXPECT_EQ(shard(1, 2), (Got{{none, text}, {heartbeat, binary}}));
    EXPECT_EQ(shard(2, 4), (Got{{ten, text}, {none, text}, {minusTwo, text}, {heartbeat, binary}}));
    EXPECT_EQ(shard(3, 3), (Got{{none, text}, {seven, binary}, {heartbeat, binary}}));
    EXPECT_TRUE(inputSettled()) << "every delivery acknowledged once its publications were confirmed";
}

TEST_F(RouterTest, UndecodableBodiesAreLoggedAndRejectedToTheDeadLetterExchange)
{
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("dlx")},
                                                                   {QStringLiteral("type"), QStringLiteral("fanout")}}),
                           peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("dead")}}),
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("dead")},
                                                       {QStringLiteral("exchange"), QStringLiteral("dlx")},
                                                       {QStringLiteral("key"), QString()}})});
    TestBroker::instance().ctl({QStringLiteral("set_policy"), QStringLiteral("-p"), vhost.name(), QStringLiteral("dlx"),
                                QStringLiteral("^in$"), QStringLiteral(R"({"dead-letter-exchange":"dlx"})"),
                                QStringLiteral("--apply-to"), QStringLiteral("queues")});
    RabbitConfig settings(writeSettings(QStringLiteral("stop_binary=true\n")));
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    send({"null", envelope(0, 1), R"({"modem_id":1})"});

    EXPECT_EQ(shard(1, 1).size(), 1) << "the text body passes, the binary one is dropped under stop_binary" << log.raw().toStdString();
    const QJsonArray dead = runPeer(vhost.name(), {peerOp(QStringLiteral("wait_get"), {{QStringLiteral("queue"), QStringLiteral("dead")},
                                                                                  {QStringLiteral("count"), 1}})})[0]
                                .toArray();
    ASSERT_EQ(dead.size(), 1);
    EXPECT_EQ(dead[0].toObject().value(QStringLiteral("body_hex")).toString(), QStringLiteral("6e756c6c"));
    EXPECT_TRUE(inputSettled());
    EXPECT_EQ(log.grep(QStringLiteral(" Error : cannot parse from binary array, size= 4\n hex arr: \n6e756c6c\n raw arr: \nnull")).size(), 1)
        << log.raw().toStdString();
    for (int i : {0, 2, 3})
        EXPECT_TRUE(shard(i, 0).isEmpty());
}

TEST_F(RouterTest, RefusedStartsNameTheKeyAndValue)
{
    struct Row {
        const char* extra;
        const char* line;
    };
    const Row rows[] = {
        {"shard_count=0\n", "publisher/shard_count: 0: must be a whole number from 1 to 65536"},
        {"shard_count=-1\n", "publisher/shard_count: -1: must be a whole number from 1 to 65536"},
        {"shard_count=65537\n", "publisher/shard_count: 65537: must be a whole number from 1 to 65536"},
        {"routing_key_prefix=\n", "publisher/routing_key_prefix: : must not be empty"},
        {"[receiver]\nprefetch_count=0\n", "receiver/prefetch_count: 0: must be a whole number from 1 to 65535"},
        {"[receiver]\nprefetch_count=70000\n", "receiver/prefetch_count: 70000: must be a whole number from 1 to 65535"},
        {"routing_key_prefix=" "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n",
         "publisher/routing_key_prefix: kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...: makes routing keys of up to 258 bytes"},
        // A generated password with a '/' that nobody percent-encoded.
        {"path=amqp://svc:ab/cd@host/\n", "publisher/path: amqp://svc:****@host/: an '@' follows the host"},
        {"stop_binary=maybe\n", "publisher/stop_binary: maybe: must be one of true/false, yes/no, on/off, 1/0"},
        {"[metrics]\nlisten=9187\n", "metrics/listen: 9187: must be host:port, for example 127.0.0.1:9187"},
    };
    for (const Row& row : rows) {
        // A later key of the same name wins over the one writeSettings puts first.
        QString settingsText = QString::fromLatin1(row.extra);
        writeSettings();
        QFile f(settingsPath);
        f.open(QIODevice::ReadOnly);
        QString content = QString::fromUtf8(f.readAll());
        f.close();
        const QString key = settingsText.section(QLatin1Char('='), 0, 0).section(QLatin1Char('\n'), -1);
        const QRegularExpression line(QStringLiteral("(?m)^%1=.*$").arg(key));
        if (content.contains(line))
            content.replace(line, settingsText.trimmed().section(QLatin1Char('\n'), -1));
        else
            content += settingsText; // the file ends in [publisher]
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content.toUtf8());
        f.close();

        RabbitConfig settings(settingsPath);
        RabbitConnector router(settings, log.log(), nullptr);
        QSignalSpy stop(&router, &RabbitConnector::StopWorking);
        EXPECT_FALSE(router.StartWorking()) << row.extra;
        EXPECT_EQ(stop.count(), 1);
        EXPECT_EQ(log.grep(QStringLiteral(" Error : bool RabbitConnector::StartWorking() refused: ") + QLatin1String(row.line)).size(), 1)
            << row.extra << log.raw().toStdString();
    }
    EXPECT_FALSE(log.raw().contains("ab/cd")) << "no fragment of a password in the log";
}

TEST_F(RouterTest, AQueueThatDiesWithItsConnectionIsWarnedAbout)
{
    RabbitConfig settings(writeSettings());
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    EXPECT_TRUE(log.grep(QStringLiteral("auto-delete")).isEmpty()) << "mode 0";

    writeSettings(QStringLiteral("[receiver]\nmode=8\n"));
    ASSERT_TRUE(router.StartWorking());
    EXPECT_EQ(log.grep(QStringLiteral(" Warning : bool RabbitConnector::StartWorking() receiver/mode 8 declares an "
                                      "auto-delete or exclusive queue"))
                  .size(),
              1)
        << log.raw().toStdString();
}

TEST_F(RouterTest, ARestartInsideThePublishersWaitLeavesNothingDangling)
{
    // The first publisher cannot connect, so each delivery waits a second in
    // publish_string; the settings change during that wait.
    RabbitConfig settings(writeSettings(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:1/")));
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    bool restarted = false;
    QTimer poll; // restarts as soon as a publish_string is waiting in its nested event loop
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (restarted || QThread::currentThread()->loopLevel() < 1)
            return;
        writeSettings(QStringLiteral("shard_count=2\n"));
        restarted = router.StartWorking(); // as the file watcher does
    });
    poll.start(20);
    send({R"({"modem_id":3})"});

    ASSERT_TRUE(waitFor([&] { return restarted; }, 15000));
    // The delivery went back to the queue with the old receiver's connection and
    // is routed by the new pair, with the new table: 3 mod 2 is shard 1.
    EXPECT_EQ(shard(1, 1).size(), 1) << log.raw().toStdString();
    EXPECT_TRUE(inputSettled());
    EXPECT_EQ(log.grep(QStringLiteral("shard: 1, routing key: p1")).size(), 2);
    // The first publisher's attempt failed, the second one's connected; both receivers connected.
    const RouterMetrics& m = router.metrics();
    EXPECT_GE(m.publisher_attempts.failure, 1u);
    EXPECT_EQ(m.publisher_attempts.success, 1u);
    EXPECT_EQ(m.receiver_attempts.success, 2u);
    EXPECT_EQ(m.receiver_attempts.failure, 0u);
    EXPECT_TRUE(m.reload_success);
}

TEST_F(RouterTest, WhilePublishingWaitsFurtherDeliveriesQueueUpInsteadOfNesting)
{
    // Publisher unreachable, a large window: every delivery waits its second
    // in turn. Waits inside waits would grow the stack with the window.
    RabbitConfig settings(writeSettings(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:1/"), 1000));
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    int deepest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { deepest = qMax(deepest, QThread::currentThread()->loopLevel()); });
    probe.start(10);
    QList<QByteArray> bodies;
    for (int i = 0; i < 200; ++i)
        bodies.append(QStringLiteral(R"({"modem_id":%1})").arg(i).toUtf8());
    send(bodies);
    spin(4000);
    EXPECT_EQ(deepest, 1) << "one wait at a time";
    const QJsonObject in = vhost.queue(QStringLiteral("in"));
    EXPECT_EQ(in.value(QStringLiteral("messages_ready")).toInt() + in.value(QStringLiteral("messages_unacknowledged")).toInt(),
              200)
        << "nothing is lost while the publisher is away";
}

TEST_F(RouterTest, NoBodyIsLostWhileThePublishingConnectionIsCut)
{
    TcpProxy proxy(TestBroker::instance().port());
    RabbitConfig settings(writeSettings(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(proxy.port()), 20));
    RabbitConnector router(settings, log.log(), nullptr);
    router.setRetryInterval(1000);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    ASSERT_TRUE(waitFor([&] { return proxy.connectionCount() == 1; }));
    QList<QByteArray> bodies;
    for (int i = 0; i < 60; ++i)
        bodies.append(QStringLiteral(R"({"modem_id":%1,"n":%2})").arg(i % 4).arg(i).toUtf8());
    send(bodies.mid(0, 30));
    proxy.cutAll(); // the publisher's connection dies while bodies flow, and comes back
    send(bodies.mid(30));

    QSet<QByteArray> arrived;
    ASSERT_TRUE(waitFor([&] {
        for (const QByteArray& body : takeAll())
            arrived.insert(body);
        return arrived.size() == bodies.size();
    }, 30000)) << arrived.size() << " of " << bodies.size() << " arrived\n" << log.raw().toStdString();
    EXPECT_TRUE(inputSettled());
    EXPECT_GE(log.grep(QStringLiteral(" Error :  rabbit_publisher_impl: Disconnected: connection to amqp://guest:****@")).size(), 1)
        << log.raw().toStdString();
}

TEST_F(RouterTest, AMissingExchangeNeitherLosesBodiesNorSpins)
{
    RabbitConfig settings(writeSettings(QStringLiteral("exchange=later\n")));
    RabbitConnector router(settings, log.log(), nullptr);
    router.setRetryInterval(2000);
    MetricsServer server([] { return QByteArray(); }, [&] { return unhealthy_reason(router.state()); });
    QString error;
    ASSERT_TRUE(server.listen(QStringLiteral("127.0.0.1"), 0, &error)) << error.toStdString();
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":1})"});
    spin(4000);
    // A refusal, then publications fail for 2 s while the body goes back and
    // forth once a second: no tight loop.
    EXPECT_LE(log.grep(QStringLiteral("404 NOT_FOUND")).size(), 3) << log.raw().toStdString();
    // Both connections are up and consuming, yet nothing gets through: not
    // ready, but alive.
    HttpReply health;
    EXPECT_TRUE(waitFor([&] { return (health = httpGet(server.port(), "/healthz")).status == 503; }, 3000));
    EXPECT_EQ(health.body, QByteArray("publications are held back after the broker refused them"));
    EXPECT_EQ(httpGet(server.port(), "/livez").body, QByteArray("alive"));
    const QJsonObject in = vhost.queue(QStringLiteral("in"));
    EXPECT_EQ(in.value(QStringLiteral("messages_ready")).toInt() + in.value(QStringLiteral("messages_unacknowledged")).toInt(), 1)
        << "the body is kept";

    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("later")}}),
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("s1")},
                                                       {QStringLiteral("exchange"), QStringLiteral("later")},
                                                       {QStringLiteral("key"), QStringLiteral("p1")}})});
    EXPECT_EQ(shard(1, 1).size(), 1) << log.raw().toStdString();
    EXPECT_TRUE(inputSettled());
    EXPECT_TRUE(waitFor([&] { return httpGet(server.port(), "/healthz").status == 200; }, 3000));
}

TEST_F(RouterTest, UnderASteadyTrickleSettledDeliveriesAreAcknowledgedWithinASecond)
{
    // Prefetch 400: a batch of 100, which one message every 0.3 s takes half
    // a minute to fill.
    RabbitConfig settings(writeSettings(QString(), QString(), 400));
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    QAmqpClient producer;
    producer.connectToHost(TestBroker::instance().url());
    producer.setVirtualHost(vhost.name());
    ASSERT_TRUE(waitFor([&] { return producer.isConnected(); }));
    QAmqpExchange* input = producer.createExchange(QString());
    int sent = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        input->publish(QStringLiteral(R"({"modem_id":%1})").arg(sent).toUtf8(), QStringLiteral("in"), QStringLiteral("text/plain"));
        if (++sent == 12)
            tick.stop();
    });
    tick.start(300);
    ASSERT_TRUE(waitFor([&] { return sent == 12; }));
    // Far below a batch, each is acknowledged as soon as it is settled: with
    // nothing else held, the broker waits for that acknowledgement.
    EXPECT_LE(unacknowledged(), 1);
    EXPECT_TRUE(inputSettled(3000));
    const LatencyHistogram& waited = router.metrics().delivery_duration;
    EXPECT_EQ(waited.count(), 12u);
    EXPECT_EQ(waited.cumulative(9), 12u) << "all within 0.5 s, not after the second's flush";
}

TEST_F(RouterTest, AFanOutToEveryShardGoesOutInSlicesWithinBoundedMemory)
{
    // 65,536 copies of a 1 KiB body that names no device: written in one
    // event-loop turn they would all wait in memory, about 70 MB. Shards 4
    // and up have no queue of their own: the exchange's alternate exchange
    // takes them (into a queue that keeps none), else they would be returned.
    QJsonObject withAlternate = peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("shards")}});
    withAlternate.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("alternate-exchange"), QStringLiteral("rest")}});
    QJsonObject keepsNone = peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("rest")}});
    keepsNone.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("x-max-length"), 0}});
    QJsonArray ops{peerOp(QStringLiteral("delete_exchange"), {{QStringLiteral("exchange"), QStringLiteral("shards")}}),
                   withAlternate, keepsNone,
                   peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("rest")},
                                                            {QStringLiteral("type"), QStringLiteral("fanout")}}),
                   peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("rest")},
                                                {QStringLiteral("exchange"), QStringLiteral("rest")},
                                                {QStringLiteral("key"), QString()}})};
    for (int i = 0; i < 4; ++i)
        ops.append(peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("s%1").arg(i)},
                                               {QStringLiteral("exchange"), QStringLiteral("shards")},
                                               {QStringLiteral("key"), QStringLiteral("p%1").arg(i)}}));
    runPeer(vhost.name(), ops);
    RabbitConfig settings(writeSettings(QStringLiteral("shard_count=65536\n")));
    RabbitConnector router(settings, log.log(), nullptr);
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    spin(300);
    const qint64 idle = processMemory(QCoreApplication::applicationPid(), "VmRSS");
    const QByteArray body = R"({"pad":")" + QByteArray(1024 - 10, 'x') + R"("})";
    send({body});
    ASSERT_TRUE(inputSettled(120000)) << "acknowledged once all 65,536 publications were confirmed";
    const qint64 peak = processMemory(QCoreApplication::applicationPid(), "VmHWM");
    std::printf("idle VmRSS %lld bytes, VmHWM %lld bytes, growth %lld bytes\n", idle, peak, peak - idle);
    if (memoryFiguresMeaningful) {
        EXPECT_LT(peak - idle, 64 << 20);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shard(i, 1).size(), 1) << i;
    EXPECT_EQ(router.metrics().fanout, 1u);
    EXPECT_FALSE(render_metrics(router.metrics(), router.state(), QStringLiteral("test"))
                     .contains("shardex_shard_publications_total"))
        << "no series per shard for more than 1024 shards";
}

TEST_F(RouterTest, FinishingAcknowledgesWhatIsSettledAndClosesBothConnections)
{
    // Prefetch 400: three deliveries do not fill a batch of 100, and the end
    // comes before the one-second flush would acknowledge them.
    LogFile debug{4};
    RabbitConfig settings(writeSettings(QString(), QString(), 400));
    auto router = std::make_unique<RabbitConnector>(settings, debug.log(), nullptr);
    ASSERT_TRUE(router->StartWorking());
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":0})", R"({"modem_id":1})", R"({"modem_id":2})"});
    ASSERT_TRUE(waitFor([&] { return debug.grep(QStringLiteral("Publishing :")).size() == 3; })) << debug.raw().toStdString();
    spin(150); // their confirms
    // A save that the start refuses, then the end of the process.
    writeSettings(QStringLiteral("shard_count=0\n"));
    EXPECT_TRUE(router->metrics().reload_success);
    EXPECT_FALSE(router->StartWorking());
    EXPECT_FALSE(router->metrics().reload_success);
    QSignalSpy finished(router.get(), &RabbitConnector::Finished);
    router->FinishWorking();
    ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }, 15000));
    router.reset();

    const QJsonObject in = vhost.queue(QStringLiteral("in"));
    EXPECT_EQ(in.value(QStringLiteral("messages_ready")).toInt(), 0) << "acknowledged before the connection closed";
    EXPECT_EQ(in.value(QStringLiteral("messages_unacknowledged")).toInt(), 0);
    EXPECT_TRUE(vhost.connections().isEmpty());
    EXPECT_EQ(takeAll().size(), 3);
}

TEST_F(RouterTest, HealthIsUnhealthyWhileThePublishingBrokerIsAway)
{
    TcpProxy proxy(TestBroker::instance().port());
    RabbitConfig settings(writeSettings(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(proxy.port())));
    RabbitConnector router(settings, log.log(), nullptr);
    router.setRetryInterval(2000);
    MetricsServer server([&] { return render_metrics(router.metrics(), router.state(), QStringLiteral("test")); },
                         [&] { return unhealthy_reason(router.state()); });
    QString error;
    ASSERT_TRUE(server.listen(QStringLiteral("127.0.0.1"), 0, &error)) << error.toStdString();
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(waitFor([&] { return httpGet(server.port(), "/healthz").status == 200; }, 20000));
    // A publication whose confirm does not come: unhealthy once it waited more than 30 s.
    proxy.setSilent(true);
    send({R"({"modem_id":1})"});
    ASSERT_TRUE(waitFor([&] { return router.state().oldest_unconfirmed.has_value(); }));
    const auto sent = *router.state().oldest_unconfirmed;
    EXPECT_EQ(unhealthy_reason(router.state(), sent + std::chrono::seconds(30)), QString());
    EXPECT_EQ(unhealthy_reason(router.state(), sent + std::chrono::milliseconds(31900)),
              QStringLiteral("a publication has waited 31 s for its confirm"));
    proxy.setSilent(false);
    proxy.cutAll(); // the publishing connection is lost; the next attempt comes 2 s later
    HttpReply away;
    ASSERT_TRUE(waitFor([&] { return (away = httpGet(server.port(), "/healthz")).status == 503; }, 2000));
    EXPECT_EQ(away.body, QByteArray("the publishing broker connection is down"));
    EXPECT_TRUE(waitFor([&] { return httpGet(server.port(), "/healthz").status == 200; }, 10000));
    EXPECT_EQ(httpGet(server.port(), "/healthz").body, QByteArray("ok"));
}

TEST_F(RouterTest, ShardPublicationsAreKeptPerShardNumberAcrossReloads)
{
    RabbitConfig settings(writeSettings());
    RabbitConnector router(settings, log.log(), nullptr);
    // The shard_publications samples of the page: shard -> count.
    const auto shards = [&] {
        const QMap<QString, double> samples =
            metricSamples(render_metrics(router.metrics(), router.state(), QStringLiteral("test")));
        QMap<int, double> out;
        const QRegularExpression key(QStringLiteral("^shardex_shard_publications_total\\{shard=\"(\\d+)\"\\}$"));
        for (auto it = samples.begin(); it != samples.end(); ++it)
            if (const QRegularExpressionMatch match = key.match(it.key()); match.hasMatch())
                out.insert(match.captured(1).toInt(), it.value());
        return out;
    };
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":1})", R"({"modem_id":2})", R"({"modem_id":6})", R"({"x":0})"});
    ASSERT_TRUE(inputSettled());
    EXPECT_EQ(shards(), (QMap<int, double>{{0, 1}, {1, 2}, {2, 3}, {3, 1}}));

    writeSettings(QStringLiteral("shard_count=2\n"));
    ASSERT_TRUE(router.StartWorking());
    // A reload drains first, then replaces the table and both connections.
    ASSERT_TRUE(waitFor([&] { return router.state().shard_count == 2; }));
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":3})"});
    ASSERT_TRUE(inputSettled());
    EXPECT_EQ(shards(), (QMap<int, double>{{0, 1}, {1, 3}})) << "shards 2 and 3 leave the page";

    writeSettings();
    ASSERT_TRUE(router.StartWorking());
    ASSERT_TRUE(waitFor([&] { return router.state().shard_count == 4; }));
    EXPECT_EQ(shards(), (QMap<int, double>{{0, 1}, {1, 3}, {2, 3}, {3, 1}})) << "and come back with their counts";
    EXPECT_EQ(router.metrics().published, 8u);
}
