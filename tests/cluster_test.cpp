// shardex against a RabbitMQ cluster of three nodes (tests/broker/broker.sh
// cluster) with quorum queues: nodes stopped under traffic, competing
// instances, a single active consumer. A confirmed producer and a consumer on
// a node that stays up count every body: lost, duplicated, unexpected.
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "amqp/qamqpqueue.h"
#include "support/free_port.h"
#include "support/http_get.h"
#include "support/metrics_page.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <csignal>
#include <cstdio>

namespace {

constexpr int prefetch = 50;
const QStringList shardQueues{QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")};

// Numbered bodies published at a steady pace with confirms, and the shard
// queues consumed, on one connection to a node that stays up.
class Traffic {
public:
    Traffic(const QString& url, const QString& vhost)
    {
        m_client.connectToHost(url);
        m_client.setVirtualHost(vhost);
        m_tick.setInterval(20);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { publishSome(); });
    }
    bool begin()
    {
        if (!waitFor([&] { return m_client.isConnected(); }))
            return false;
        m_exchange = m_client.createExchange(QString());
        m_exchange->enableConfirms();
        QObject::connect(m_exchange, &QAmqpExchange::confirmed, [this](quint64 id) { m_pending.remove(id); });
        QObject::connect(m_exchange, &QAmqpExchange::failed, [this](quint64 id) {
            ++republished; // nacked or lost on the way: sent again
            send(m_pending.take(id));
        });
        for (const QString& name : shardQueues) {
            QAmqpQueue* queue = m_client.createQueue(name);
            QObject::connect(queue, &QAmqpQueue::messageReceived, [this, queue] {
                while (!queue->isEmpty()) {
                    const QJsonObject o = QJsonDocument::fromJson(queue->dequeue().payload()).object();
                    ++seen[o.value(QStringLiteral("n")).toInt(-1)];
                    ++arrived;
                }
            });
            queue->consume(QAmqpQueue::coNoAck);
        }
        m_tick.start();
        return true;
    }
    // Stops publishing and waits for the outstanding confirms.
    bool end()
    {
        m_tick.stop();
        return waitFor([&] { return m_pending.isEmpty(); }, 60000);
    }
    bool allArrived(int timeoutMs = 120000)
    {
        return waitFor([&] { return lost() == 0; }, timeoutMs);
    }
    int lost() const
    {
        int n = 0;
        for (int i = 0; i < sent; ++i)
            n += seen.contains(i) ? 0 : 1;
        return n;
    }
    int duplicates() const
    {
        int n = 0;
        for (int times : seen)
            n += times - 1;
        return n;
    }
    int unexpected() const
    {
        int n = 0;
        for (auto it = seen.begin(); it != seen.end(); ++it)
            n += it.key() < 0 || it.key() >= sent ? it.value() : 0;
        return n;
    }
    QString report() const
    {
        return QStringLiteral("sent %1, arrived %2, lost %3, duplicates %4, unexpected %5, republished by the producer %6")
            .arg(sent).arg(arrived).arg(lost()).arg(duplicates()).arg(unexpected()).arg(republished);
    }

    int sent = 0;
    int arrived = 0;
    int republished = 0;
    QHash<int, int> seen; // body number -> times it arrived

private:
    void publishSome()
    {
        if (m_pending.size() > 2000)
            return; // the cluster is busy electing leaders: no pile-up here
        for (int i = 0; i < 10; ++i)
            send(sent++);
    }
    void send(int n)
    {
        const QByteArray body = QStringLiteral(R"({"modem_id":%1,"n":%2})").arg(n % 7).arg(n).toUtf8();
        m_pending.insert(m_exchange->publish(body, QStringLiteral("in"), QStringLiteral("application/json")), n);
    }

    QAmqpClient m_client;
    QAmqpExchange* m_exchange = nullptr;
    QHash<quint64, int> m_pending; // publish id -> body number
    QTimer m_tick;
};

// One shardex process with its own settings, log and metrics endpoint.
class Instance {
public:
    void start(const QString& settingsText)
    {
        QFile f(m_settings);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(settingsText.arg(metricsPort).toUtf8());
        f.close();
        process = std::make_unique<QProcess>();
        process->start(QStringLiteral(SHARDEX_BINARY), {QStringLiteral("-c"), m_settings, QStringLiteral("-l"), m_log});
        ASSERT_TRUE(process->waitForStarted());
    }
    bool healthy(int timeoutMs = 60000) const
    {
        return waitFor([&] { return httpGet(metricsPort, "/healthz", 1000).status == 200; }, timeoutMs);
    }
    double metric(const char* name) const
    {
        return familySum(metricSamples(httpGet(metricsPort, "/metrics").body), QLatin1String(name));
    }
    bool signal(int number, int exitTimeoutMs = 20000)
    {
        ::kill(pid_t(process->processId()), number);
        return waitFor([&] { return process->state() == QProcess::NotRunning; }, exitTimeoutMs);
    }
    QStringList log() const
    {
        QFile f(m_log);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }
    // The milliseconds from the last line holding `from` to the first line
    // after it holding `to`, by their time stamps; -1 without both.
    qint64 between(const QString& from, const QString& to) const
    {
        const QStringList lines = log();
        int i = int(lines.size()) - 1;
        while (i >= 0 && !lines[i].contains(from))
            --i;
        for (int j = i + 1; i >= 0 && j < lines.size(); ++j) {
            if (lines[j].contains(to))
                return stamp(lines[i]).msecsTo(stamp(lines[j]));
        }
        return -1;
    }
    void finish()
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        const QByteArray err = process ? process->readAllStandardError() : QByteArray();
        EXPECT_FALSE(err.contains("AddressSanitizer") || err.contains("runtime error")) << err.toStdString();
    }

    quint16 metricsPort = freePort();
    std::unique_ptr<QProcess> process;

private:
    static QDateTime stamp(const QString& line)
    {
        return QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss,zzz"));
    }
    QTemporaryDir m_dir;
    QString m_settings = m_dir.filePath(QStringLiteral("shardex.ini"));
    QString m_log = m_dir.filePath(QStringLiteral("shardex.log"));
};

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString dir = qEnvironmentVariable("SHARDEX_TEST_CLUSTER_DIR");
        for (int i = 1; i <= 3; ++i)
            nodes.emplace_back(QStringLiteral("%1/node%2").arg(dir).arg(i));
        for (const TestBroker& node : nodes)
            ASSERT_TRUE(node.available()) << "no test cluster in " << dir.toStdString();
        static QAtomicInt counter;
        vhost = QStringLiteral("cluster-%1-%2").arg(QCoreApplication::applicationPid()).arg(counter.fetchAndAddRelaxed(1));
        nodes[0].ctl({QStringLiteral("add_vhost"), vhost});
        nodes[0].ctl({QStringLiteral("set_permissions"), QStringLiteral("-p"), vhost, QStringLiteral("guest"),
                      QStringLiteral(".*"), QStringLiteral(".*"), QStringLiteral(".*")});
    }
    void TearDown() override
    {
        for (Instance& instance : instances)
            instance.finish();
        for (int node : stopped)
            nodes[size_t(node)].ctl({QStringLiteral("start_app")});
        nodes[0].ctl({QStringLiteral("delete_vhost"), vhost});
    }

    // The input queue "in" and the shard queues p0..p3, all quorum queues, and
    // the exchange "out" that routes to the shard queues.
    void declare(bool singleActiveConsumer = false)
    {
        QAmqpClient client;
        client.connectToHost(nodes[0].url());
        client.setVirtualHost(vhost);
        ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));
        int done = 0;
        QAmqpExchange* out = client.createExchange(QStringLiteral("out"));
        QObject::connect(out, &QAmqpExchange::declared, [&] { ++done; });
        out->declare(QStringLiteral("direct"), QAmqpExchange::Durable);
        QAmqpTable quorum;
        quorum.insert(QStringLiteral("x-queue-type"), QStringLiteral("quorum"));
        QAmqpTable input = quorum;
        if (singleActiveConsumer)
            input.insert(QStringLiteral("x-single-active-consumer"), true);
        QAmqpQueue* in = client.createQueue(QStringLiteral("in"));
        QObject::connect(in, &QAmqpQueue::declared, [&] { ++done; });
        in->declare(QAmqpQueue::Durable, input);
        for (const QString& name : shardQueues) {
            QAmqpQueue* shard = client.createQueue(name);
            QObject::connect(shard, &QAmqpQueue::declared, [=] { shard->bind(QStringLiteral("out"), name); });
            QObject::connect(shard, &QAmqpQueue::bound, [&] { ++done; });
            shard->declare(QAmqpQueue::Durable, quorum);
        }
        ASSERT_TRUE(waitFor([&] { return done == 2 + shardQueues.size(); }, 30000));
        client.disconnectFromHost();
        waitFor([&] { return !client.isConnected(); }, 3000);
    }
    // Settings whose receiver tries the nodes in `receiverNodes` order and
    // whose publisher those in `publisherNodes`; "%1" stands for the metrics port.
    QString settings(std::initializer_list<int> receiverNodes, std::initializer_list<int> publisherNodes) const
    {
        const auto side = [this](std::initializer_list<int> order) {
            QStringList urls;
            for (int node : order)
                urls << nodes[size_t(node)].url();
            return QStringLiteral("path=%1\nfailover_paths=%2\nvhost=%3\n")
                .arg(urls.takeFirst(), urls.join(QLatin1Char(' ')), vhost);
        };
        return QStringLiteral("[receiver]\n") + side(receiverNodes)
               + QStringLiteral("r_que=in\nmode=2\nprefetch_count=%1\n").arg(prefetch) + QStringLiteral("[publisher]\n")
               + side(publisherNodes)
               + QStringLiteral("exchange=out\nrouting_key_prefix=p\nshard_count=4\n[metrics]\nlisten=127.0.0.1:%1\n");
    }
    void stopNode(int node)
    {
        stopped << node;
        nodes[size_t(node)].ctl({QStringLiteral("stop_app")});
    }
    // Waits until at least `more` further bodies arrived.
    bool flows(const Traffic& traffic, int more = 500)
    {
        const int before = traffic.arrived;
        return waitFor([&] { return traffic.arrived >= before + more; }, 60000);
    }

    // Node 0, where one side of shardex is connected, stops while bodies flow;
    // that side goes on on node 1, its next one: the log says when.
    void stopTheFirstNodeUnderTraffic(const QString& settingsText, const QString& lostLine, const QString& movedLine)
    {
        declare();
        Instance& shardex = instances[0];
        shardex.start(settingsText);
        ASSERT_TRUE(shardex.healthy());
        Traffic traffic(nodes[2].url(), vhost);
        ASSERT_TRUE(traffic.begin());
        ASSERT_TRUE(flows(traffic));

        stopNode(0);
        ASSERT_TRUE(flows(traffic)) << "routing again through another node";
        ASSERT_TRUE(shardex.healthy());
        ASSERT_TRUE(traffic.end());
        ASSERT_TRUE(traffic.allArrived()) << traffic.report().toStdString();
        const qint64 moved = shardex.between(lostLine, movedLine);
        std::printf("%s: %s; moved to the next node in %lld ms\n", qPrintable(lostLine), qPrintable(traffic.report()),
                    moved);
        EXPECT_GE(moved, 0);
        const QString next = movedLine + QStringLiteral("amqp://guest:****@127.0.0.1:%1/").arg(nodes[1].port());
        EXPECT_EQ(shardex.log().filter(next).size(), 1) << "the node after the lost one";
        EXPECT_TRUE(shardex.log().filter(QStringLiteral("guest:guest")).isEmpty()) << "passwords masked";
        EXPECT_EQ(traffic.unexpected(), 0);
        EXPECT_LE(traffic.duplicates(), prefetch);
    }

    std::vector<TestBroker> nodes;
    QString vhost;
    QSet<int> stopped;
    Instance instances[2];
};

} // namespace

TEST_F(ClusterTest, TheReceiverMovesToAnotherNodeWhenItsNodeStops)
{
    stopTheFirstNodeUnderTraffic(settings({0, 1, 2}, {1, 2, 0}), QStringLiteral("Rabbit_man_ul: Disconnected"),
                                 QStringLiteral("rabbit_receiver: connected to "));
}

TEST_F(ClusterTest, ThePublisherMovesToAnotherNodeWhenItsNodeStops)
{
    stopTheFirstNodeUnderTraffic(settings({1, 2, 0}, {0, 1, 2}), QStringLiteral("rabbit_publisher_impl: Disconnected"),
                                 QStringLiteral("rabbit_publisher_impl: connected to "));
}

TEST_F(ClusterTest, TwoInstancesShareOneQueue)
{
    declare();
    instances[0].start(settings({0, 1, 2}, {0, 1, 2}));
    instances[1].start(settings({1, 2, 0}, {1, 2, 0}));
    ASSERT_TRUE(instances[0].healthy() && instances[1].healthy());
    Traffic traffic(nodes[2].url(), vhost);
    ASSERT_TRUE(traffic.begin());
    ASSERT_TRUE(flows(traffic, 3000));
    ASSERT_TRUE(traffic.end());
    ASSERT_TRUE(traffic.allArrived()) << traffic.report().toStdString();
    const double first = instances[0].metric("shardex_deliveries_total");
    const double second = instances[1].metric("shardex_deliveries_total");
    std::printf("two instances: %s; deliveries %g and %g\n", qPrintable(traffic.report()), first, second);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    EXPECT_EQ(traffic.duplicates(), 0);
    EXPECT_EQ(traffic.unexpected(), 0);
}

TEST_F(ClusterTest, ASingleActiveConsumerIsTakenOverAfterAStopAndAKill)
{
    declare(true);
    for (Instance& instance : instances)
        instance.start(settings({0, 1, 2}, {0, 1, 2}));
    for (Instance& instance : instances)
        ASSERT_TRUE(instance.healthy());
    Traffic traffic(nodes[2].url(), vhost);
    ASSERT_TRUE(traffic.begin());
    ASSERT_TRUE(flows(traffic));
    const auto deliveries = [](const Instance& i) { return i.metric("shardex_deliveries_total"); };
    const bool firstActive = deliveries(instances[0]) > 0;
    Instance& active = instances[firstActive ? 0 : 1];
    Instance& waiting = instances[firstActive ? 1 : 0];
    ASSERT_EQ(deliveries(waiting), 0) << "one consumer active";

    // A graceful stop: the waiting instance takes over.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(active.signal(SIGTERM));
    EXPECT_EQ(active.process->exitCode(), 0);
    ASSERT_TRUE(waitFor([&] { return deliveries(waiting) > 0; }, 30000));
    const qint64 afterStop = clock.elapsed();
    ASSERT_TRUE(flows(traffic));

    // The stopped one starts again and waits; the active one is killed.
    active.start(settings({1, 2, 0}, {1, 2, 0}));
    ASSERT_TRUE(active.healthy());
    ASSERT_TRUE(flows(traffic));
    EXPECT_EQ(deliveries(active), 0) << "waiting behind the active consumer";
    clock.restart();
    ASSERT_TRUE(waiting.signal(SIGKILL));
    ASSERT_TRUE(waitFor([&] { return deliveries(active) > 0; }, 30000));
    const qint64 afterKill = clock.elapsed();
    ASSERT_TRUE(flows(traffic));
    ASSERT_TRUE(traffic.end());
    ASSERT_TRUE(traffic.allArrived()) << traffic.report().toStdString();
    std::printf("single active consumer: %s; taken over %lld ms after the stop, %lld ms after the kill\n",
                qPrintable(traffic.report()), afterStop, afterKill);
    EXPECT_EQ(traffic.unexpected(), 0);
    EXPECT_LE(traffic.duplicates(), prefetch) << "at most the killed instance's unacknowledged window";
}
