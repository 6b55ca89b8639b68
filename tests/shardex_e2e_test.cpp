// The shardex binary end to end: real processes, settings and log files, the
// test broker (each test in its own vhost) and an independent client.
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "amqp/qamqpqueue.h"
#include "complex_message.pb.h"
#include "support/free_port.h"
#include "support/health_prober.h"
#include "support/http_get.h"
#include "support/metrics_page.h"
#include "support/process_memory.h"
#include "support/tcp_proxy.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include <csignal>
#include <cstdio>

namespace {


QByteArray payload(qint32 modem)
{
    binary_struct::ComplexMessage m;
    m.mutable_payload()->set_modem_id(modem);
    const std::string s = m.SerializeAsString();
    return QByteArray(s.data(), int(s.size()));
}

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
};

// SHARDEX_BINARY_UNDER_TEST runs the tests against another build, to measure an older one.
QString shardexBinary()
{
    return qEnvironmentVariable("SHARDEX_BINARY_UNDER_TEST", QStringLiteral(SHARDEX_BINARY));
}

ProcessResult runShardex(const QStringList& args)
{
    QProcess p;
    p.start(shardexBinary(), args);
    p.waitForFinished(30000);
    return ProcessResult{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput() + p.readAllStandardError()};
}

// The test's own producer and shard consumer on one connection: it publishes
// with confirms and counts every body the shard queues hand it.
class Traffic {
public:
    explicit Traffic(const QString& vhost)
    {
        m_client.connectToHost(TestBroker::instance().url());
        m_client.setVirtualHost(vhost);
    }
    bool publish(const QString& queue, const QList<QByteArray>& bodies)
    {
        if (!waitFor([&] { return m_client.isConnected(); }))
            return false;
        QAmqpExchange* exchange = m_client.createExchange(QString());
        exchange->enableConfirms();
        int confirmed = 0;
        QObject::connect(exchange, &QAmqpExchange::confirmed, [&] { ++confirmed; });
        for (const QByteArray& body : bodies)
            exchange->publish(body, queue, QStringLiteral("text/plain"));
        return waitFor([&] { return confirmed == bodies.size(); }, 60000);
    }
    void collect(const QStringList& queues)
    {
        for (const QString& name : queues) {
            QAmqpQueue* queue = m_client.createQueue(name);
            QObject::connect(queue, &QAmqpQueue::messageReceived, [this, queue] {
                while (!queue->isEmpty()) {
                    ++seen[queue->dequeue().payload()];
                    ++total;
                }
            });
            queue->consume(QAmqpQueue::coNoAck);
        }
    }
    int duplicates() const
    {
        int n = 0;
        for (int times : seen)
            n += times - 1;
        return n;
    }

    QHash<QByteArray, int> seen;
    int total = 0;

private:
    QAmqpClient m_client;
};

class ShardexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestBroker::instance().available()) << "no test broker";
        QJsonArray ops{peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("out")}})};
        for (const QString& prefix : {QStringLiteral("p"), QStringLiteral("q")}) {
            for (int i = 0; i < 4; ++i) {
                const QString key = prefix + QString::number(i);
                ops.append(peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), key}}));
                ops.append(peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), key},
                                                       {QStringLiteral("exchange"), QStringLiteral("out")},
                                                       {QStringLiteral("key"), key}}));
            }
        }
        runPeer(vhost.name(), ops);
    }
    void TearDown() override
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        const QByteArray err = process ? process->readAllStandardError() : QByteArray();
        EXPECT_FALSE(err.contains("AddressSanitizer") || err.contains("runtime error")) << err.toStdString();
    }

    QString settingsText(const QString& prefix = QStringLiteral("p"), int shards = 4, const QString& extra = QString(),
                         const QString& publisherUrl = QString())
    {
        const QString url = TestBroker::instance().url();
        return QStringLiteral("[receiver]\npath=%1\nvhost=%2\nr_que=in\nmode=2\nprefetch_count=20\n%6"
                              "[publisher]\npath=%3\nvhost=%2\nexchange=out\nrouting_key_prefix=%4\nshard_count=%5\n")
            .arg(url, vhost.name(), publisherUrl.isEmpty() ? url : publisherUrl, prefix)
            .arg(shards)
            .arg(extra);
    }
    // Saves the way most editors do: a new file renamed over the old one.
    void save(const QString& text)
    {
        const QString tmp = settings + QStringLiteral(".tmp");
        QFile f(tmp);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
        f.close();
        ASSERT_EQ(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(settings).constData()), 0);
    }
    // Saves the way some editors do: the old file moved away, then the new one written.
    void saveByMoving(const QString& text)
    {
        ASSERT_EQ(::rename(QFile::encodeName(settings).constData(), QFile::encodeName(settings + QStringLiteral("~")).constData()), 0);
        spin(300);
        QFile f(settings);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text.toUtf8());
    }
    // Saves the way some tools do: the file truncated, then written anew in place.
    void saveInPlace(const QString& text)
    {
        QFile f(settings);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.flush();
        spin(30);
        f.write(text.toUtf8());
    }
    void start()
    {
        process = std::make_unique<QProcess>();
        process->start(shardexBinary(), {QStringLiteral("-c"), settings, QStringLiteral("-l"), logPath});
        ASSERT_TRUE(process->waitForStarted());
    }
    QStringList log() const
    {
        QFile f(logPath);
        f.open(QIODevice::ReadOnly);
        const QByteArray raw = f.readAll();
        return QString::fromUtf8(raw.constData(), raw.size()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }
    int count(const QString& fragment) const { return log().filter(fragment).size(); }
    bool waitLog(const QString& fragment, int n = 1, int timeoutMs = 20000)
    {
        return waitFor([&] { return count(fragment) >= n; }, timeoutMs);
    }
    bool consuming()
    {
        return waitFor([&] { return vhost.queue(QStringLiteral("in")).value(QStringLiteral("consumers")).toInt() == 1; }, 30000);
    }
    void send(const QList<QByteArray>& bodies, const QString& exchange = QString(), const QString& key = QStringLiteral("in"))
    {
        runPeer(vhost.name(), {peerPublish(exchange, key, bodies)});
    }
    QJsonArray shard(const QString& queue, int expected, int timeoutS = 10)
    {
        return runPeer(vhost.name(), {peerOp(QStringLiteral("wait_get"), {{QStringLiteral("queue"), queue},
                                                                      {QStringLiteral("count"), expected},
                                                                      {QStringLiteral("timeout"), timeoutS}})})[0]
            .toArray();
    }
    bool inputSettled(int timeoutMs = 20000)
    {
        return waitFor([&] {
            const QJsonObject q = vhost.queue(QStringLiteral("in"));
            return q.value(QStringLiteral("messages_ready")).toInt() == 0
                   && q.value(QStringLiteral("messages_unacknowledged")).toInt() == 0;
        }, timeoutMs);
    }
    bool exits(int timeoutMs = 10000)
    {
        return waitFor([&] { return process->state() == QProcess::NotRunning; }, timeoutMs)
               && process->exitStatus() == QProcess::NormalExit;
    }

    TestVhost vhost{QStringLiteral("e2e")};
    QTemporaryDir dir;
    QString settings = dir.filePath(QStringLiteral("shardex.ini"));
    QString logPath = dir.filePath(QStringLiteral("shardex.log"));
    std::unique_ptr<QProcess> process;
};


} // namespace

TEST(ShardexCommandLine, VersionHelpAndErrors)
{
    ProcessResult r = runShardex({QStringLiteral("--version")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.trimmed(), QByteArray("shardex 1.6.1-14~jammy"));
    r = runShardex({QStringLiteral("--help")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("Velmora Tarnhold Shardex"));
    EXPECT_TRUE(r.out.contains("-c, --config <file>")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("-l, --log <file>"));
    EXPECT_TRUE(r.out.contains("--check"));
    EXPECT_TRUE(r.out.contains("configuration file [default: /etc/shardex/shardex.ini]"));
    EXPECT_TRUE(r.out.contains("log file, - for standard output [default:"));
    EXPECT_TRUE(r.out.contains("/var/log/shardex/shardex.log]"));
    r = runShardex({QStringLiteral("--bogus")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("Unknown option 'bogus'"));

    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("x.log"));
    {
        QFile f(logPath);
        f.open(QIODevice::WriteOnly);
        f.write("earlier\r\n");
    }
    r = runShardex({QStringLiteral("--config"), dir.filePath(QStringLiteral("missing.ini")), QStringLiteral("--log"), logPath});
    EXPECT_EQ(r.exitCode, 78) << "EX_CONFIG: a refused start";
    QFile f(logPath);
    f.open(QIODevice::ReadOnly);
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("earlier"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" : ###START### version: 1.6.1-14~jammy")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("cannot find settings file: ") + dir.filePath(QStringLiteral("missing.ini"))));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" Error : Shardex has been stopped...")));
}

TEST_F(ShardexTest, RoutesEveryKindOfBodyAndAcknowledgesWhatIsDone)
{
    save(settingsText(QStringLiteral("p"), 4,
                      QStringLiteral("bindings/exchange=inx\nbindings/routekey=rk\n")));
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("inx")}})});
    start();
    ASSERT_TRUE(consuming()) << log().join(QLatin1Char('\n')).toStdString();
    const QJsonObject in = vhost.queue(QStringLiteral("in"));
    EXPECT_TRUE(in.value(QStringLiteral("durable")).toBool()) << "mode 2";
    EXPECT_FALSE(in.value(QStringLiteral("auto_delete")).toBool());

    const QByteArray json5(R"({"modem_id":5})");
    const QByteArray negative(R"({"modem_id":-3})"); // 4294967293 mod 4 = 1
    const QByteArray none(R"({"note":"no device"})");
    const QByteArray bin = payload(6);
    send({json5, negative, none, bin, QByteArray("null")});
    send({json5}, QStringLiteral("inx"), QStringLiteral("rk")); // through the binding

    const QJsonArray s0 = shard(QStringLiteral("p0"), 1), s1 = shard(QStringLiteral("p1"), 4),
                     s2 = shard(QStringLiteral("p2"), 2), s3 = shard(QStringLiteral("p3"), 1);
    ASSERT_EQ(s0.size(), 1);
    ASSERT_EQ(s1.size(), 4);
    ASSERT_EQ(s2.size(), 2);
    ASSERT_EQ(s3.size(), 1);
    EXPECT_EQ(peerBody(s1[0]), json5);
    EXPECT_EQ(peerBody(s1[1]), negative);
    EXPECT_EQ(peerBody(s1[2]), none);
    EXPECT_EQ(peerBody(s1[3]), json5);
    EXPECT_EQ(peerBody(s2[0]), none);
    EXPECT_EQ(peerBody(s2[1]), bin);
    EXPECT_EQ(s2[1].toObject().value(QStringLiteral("content_type")).toString(), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(s1[0].toObject().value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(peerBody(s0[0]), none);
    EXPECT_EQ(peerBody(s3[0]), none);
    EXPECT_TRUE(inputSettled()) << "acknowledged in batches, the rest within a second";
    EXPECT_EQ(count(QStringLiteral(" Error : cannot parse from binary array, size= 4")), 1);
    EXPECT_EQ(vhost.queue(QStringLiteral("in")).value(QStringLiteral("messages_ready")).toInt(), 0)
        << "the unparsable body was rejected, not requeued";
}

TEST_F(ShardexTest, StopBinaryDropsBinaryBodies)
{
    save(settingsText(QStringLiteral("p"), 4, QString()) + QStringLiteral("stop_binary=yes\n"));
    start();
    ASSERT_TRUE(consuming());
    send({payload(1), R"({"modem_id":1})", payload(2)});
    const QJsonArray s1 = shard(QStringLiteral("p1"), 1);
    ASSERT_EQ(s1.size(), 1);
    EXPECT_EQ(s1[0].toObject().value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
    EXPECT_TRUE(inputSettled());
    EXPECT_TRUE(shard(QStringLiteral("p2"), 0, 0).isEmpty());
}

TEST_F(ShardexTest, SavedChangesReloadEveryTimeAndARefusedOneKeepsTheRouting)
{
    save(settingsText(QStringLiteral("p"), 4));
    start();
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":2})"});
    ASSERT_EQ(shard(QStringLiteral("p2"), 1).size(), 1);

    save(settingsText(QStringLiteral("q"), 4)); // first save: new prefix
    ASSERT_TRUE(waitLog(QStringLiteral("shard: 3, routing key: q3"))) << log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":2})"});
    ASSERT_EQ(shard(QStringLiteral("q2"), 1).size(), 1);

    saveByMoving(settingsText(QStringLiteral("q"), 2)); // second save: the watcher still sees it
    ASSERT_TRUE(waitLog(QStringLiteral("shard_count: 2"))) << log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":3})"});
    ASSERT_EQ(shard(QStringLiteral("q1"), 1).size(), 1) << "3 mod 2";
    EXPECT_EQ(process->state(), QProcess::Running);

    saveInPlace(settingsText(QStringLiteral("p"), 3)); // third save: the watcher waits for the whole file
    ASSERT_TRUE(waitLog(QStringLiteral("shard_count: 3"))) << log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(consuming());
    EXPECT_EQ(process->state(), QProcess::Running);

    // A mistaken save: one line per problem, and the routing goes on as it was.
    save(settingsText(QStringLiteral("q"), 0));
    ASSERT_TRUE(waitLog(QStringLiteral(" Error : bool RabbitConnector::StartWorking() refused: publisher/shard_count: 0: must be")))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(count(QStringLiteral("the settings were refused; routing goes on with the previous ones")), 1);
    send({R"({"modem_id":2})"});
    EXPECT_EQ(shard(QStringLiteral("p2"), 1).size(), 1) << "still shard 2 of p0..p2";
    EXPECT_EQ(process->state(), QProcess::Running);
}

TEST_F(ShardexTest, RefusedFirstStartSaysWhyAndExits)
{
    save(settingsText(QStringLiteral("p"), 4).replace(QStringLiteral("prefetch_count=20"),
                                                      QStringLiteral("prefetch_count=70000")));
    start();
    ASSERT_TRUE(exits());
    EXPECT_EQ(process->exitCode(), 78);
    EXPECT_EQ(count(QStringLiteral("refused: receiver/prefetch_count: 70000: must be a whole number from 1 to 65535")), 1);
    EXPECT_EQ(count(QStringLiteral("Shardex has been stopped...")), 1);

    // A metrics address that is taken.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    save(settingsText() + QStringLiteral("[metrics]\nlisten=") + listen + QLatin1Char('\n'));
    start();
    ASSERT_TRUE(exits());
    EXPECT_EQ(process->exitCode(), 78);
    EXPECT_EQ(count(QStringLiteral("refused: metrics/listen: ") + listen + QStringLiteral(": ")), 1)
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(count(QStringLiteral("shard: 0, routing key: ")), 0) << "refused before anything was set up";
}

TEST_F(ShardexTest, ARestartDuringThePublishersWaitIsSafe)
{
    // Publishing broker unreachable: every delivery waits a second in the
    // publisher; the settings change arrives during such a wait.
    save(settingsText(QStringLiteral("p"), 4, QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:1/")));
    start();
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":1})", R"({"modem_id":2})", R"({"modem_id":3})"});
    spin(1500);
    save(settingsText(QStringLiteral("p"), 4));
    ASSERT_EQ(shard(QStringLiteral("p1"), 1, 20).size(), 1) << log().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(shard(QStringLiteral("p2"), 1).size(), 1);
    ASSERT_EQ(shard(QStringLiteral("p3"), 1).size(), 1);
    EXPECT_TRUE(inputSettled());
    EXPECT_EQ(process->state(), QProcess::Running);
}

TEST_F(ShardexTest, HugeBodiesNeitherFreezeTheRouterNorGrowItAndGarbageIsDumpedInPart)
{
    const quint16 port = freePort();
    save(settingsText() + QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    start();
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/healthz").status == 200; }, 30000));
    constexpr int size = 16 * 1024 * 1024;
    // A text body for shard 1, and one that is neither JSON nor a protobuf envelope (0xff first).
    QByteArray json = R"({"modem_id":1,"records":[)";
    while (json.size() < size - 64)
        json += R"({"seq":12345,"rssi":-71.5,"ok":true,"tag":"uplink \"7\""},)";
    json += R"({"modem_id":2}]})";
    QByteArray garbage(size, Qt::Uninitialized);
    std::mt19937 random(20240611);
    for (char& c : garbage)
        c = char(random());
    garbage[0] = char(0xff);
    const qint64 logBefore = QFileInfo(logPath).size();
    const qint64 peakBefore = processMemory(process->processId(), "VmHWM");

    HealthProber prober(port, 100);
    send({json, garbage});
    ASSERT_TRUE(waitLog(QStringLiteral(" Error : cannot parse from binary array, size= 16777216"), 1, 60000));
    EXPECT_TRUE(inputSettled()) << "the text routed and acknowledged, the garbage rejected, not requeued";
    prober.stop();
    const QJsonArray routed = shard(QStringLiteral("p1"), 1);
    ASSERT_EQ(routed.size(), 1);
    EXPECT_TRUE(peerBody(routed[0]) == json) << "the large body leaves byte for byte as it came";
    const qint64 growth = QFileInfo(logPath).size() - logBefore;
    const qint64 peakRise = processMemory(process->processId(), "VmHWM") - peakBefore;
    std::printf("probes %d, answered %d, slowest %d ms; peak RSS rise %.1f MiB (%.2f times a body); log growth %lld "
                "bytes\n",
                prober.probes(), prober.answered(), prober.slowestMs(), double(peakRise) / (1 << 20),
                double(peakRise) / size, growth);
    EXPECT_EQ(prober.answered(), prober.probes()) << "every probe is answered while the bodies are handled";
    if (timingFiguresMeaningful) {
        EXPECT_LT(prober.slowestMs(), 250);
    }
    EXPECT_LT(growth, 1 << 20);
    if (memoryFiguresMeaningful) {
        EXPECT_LT(peakRise, size * 5 / 2);
    }
    EXPECT_EQ(process->state(), QProcess::Running);
}

// Deliveries whose publications the broker refuses stay held until they come
// again: max_held_mib bounds their bytes, whatever the prefetch window.
TEST_F(ShardexTest, HeldBodiesAreBoundedInBytesWhilePublicationsAreRefused)
{
    if (!memoryFiguresMeaningful)
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    QJsonObject full = peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("full")}});
    full.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("x-max-length"), 0},
                                                         {QStringLiteral("x-overflow"), QStringLiteral("reject-publish")}});
    const auto bindP1 = [&](const QString& queue) {
        return peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), queue},
                                               {QStringLiteral("exchange"), QStringLiteral("out")},
                                               {QStringLiteral("key"), QStringLiteral("p1")}});
    };
    runPeer(vhost.name(), {peerOp(QStringLiteral("delete_queue"), {{QStringLiteral("queue"), QStringLiteral("p1")}}), full,
                           bindP1(QStringLiteral("full"))});
    const quint16 port = freePort();
    save(settingsText(QStringLiteral("p"), 4, QStringLiteral("max_held_mib=64\n")).replace(
             QStringLiteral("prefetch_count=20"), QStringLiteral("prefetch_count=100"))
         + QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    start();
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/healthz").status == 200; }, 30000));
    const qint64 peakBefore = processMemory(process->processId(), "VmHWM");
    constexpr int size = 16 * 1024 * 1024;
    const QByteArray body = R"({"modem_id":1,"pad":")" + QByteArray(size - 24, 'x') + R"("})";
    Traffic traffic(vhost.name());
    ASSERT_TRUE(traffic.publish(QStringLiteral("in"), QVector<QByteArray>(24, body).toList()));
    const auto metric = [&](const char* name) {
        return metricSamples(httpGet(port, "/metrics").body).value(QLatin1String(name), -1);
    };
    ASSERT_TRUE(waitFor([&] { return metric("shardex_publish_failed_total") >= 8; }, 60000))
        << log().join(QLatin1Char('\n')).toStdString();
    const double held = metric("shardex_held_bytes");
    const qint64 peakRise = processMemory(process->processId(), "VmHWM") - peakBefore;
    std::printf("peak RSS rise %.1f MiB with 24 refused bodies of 16 MiB; %.1f MiB held\n", double(peakRise) / (1 << 20),
                held / (1 << 20));
    EXPECT_LT(peakRise, 250 * 1000 * 1000);
    EXPECT_LE(held, double(64 + 16) * (1 << 20)) << "the limit, and the one body that crossed it";

    // Once shard 1 takes bodies again, routing goes on normally.
    runPeer(vhost.name(), {peerOp(QStringLiteral("delete_queue"), {{QStringLiteral("queue"), QStringLiteral("full")}}),
                           peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("p1")}}),
                           bindP1(QStringLiteral("p1"))});
    EXPECT_TRUE(inputSettled(120000));
    EXPECT_EQ(vhost.queue(QStringLiteral("p1")).value(QStringLiteral("messages_ready")).toInt(), 24);
    EXPECT_EQ(metric("shardex_held_bytes"), 0);
}

// A publisher of nothing but garbage: ten bodies a minute are dumped, the
// others summed up, so 50,000 of them add less than a megabyte to the log.
TEST_F(ShardexTest, AFloodOfUndecodableBodiesAddsLittleToTheLog)
{
    save(settingsText());
    start();
    ASSERT_TRUE(consuming());
    const qint64 before = QFileInfo(logPath).size();
    QList<QByteArray> bodies;
    for (int i = 0; i < 10000; ++i)
        bodies.append(QByteArray("\xff" "0123456789"));
    Traffic traffic(vhost.name());
    for (int round = 0; round < 5; ++round)
        ASSERT_TRUE(traffic.publish(QStringLiteral("in"), bodies));
    ASSERT_TRUE(inputSettled(120000));
    const qint64 growth = QFileInfo(logPath).size() - before;
    std::printf("log growth after 50,000 undecodable bodies: %lld bytes\n", growth);
    EXPECT_LT(growth, 1 << 20);
    EXPECT_EQ(count(QStringLiteral("cannot parse from binary array, size= 11")), 10);
}

TEST_F(ShardexTest, BodiesWithRepeatedKeysLeaveNoMemoryBehind)
{
    if (!memoryFiguresMeaningful)
        GTEST_SKIP() << "memory figures mean nothing under AddressSanitizer";
    // Routed to shard 1, whose queue keeps nothing: the broker takes and drops them.
    QJsonObject keepsNone = peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("z1")}});
    keepsNone.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("x-max-length"), 0}});
    runPeer(vhost.name(), {keepsNone, peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("z1")},
                                                                   {QStringLiteral("exchange"), QStringLiteral("out")},
                                                                   {QStringLiteral("key"), QStringLiteral("z1")}})});
    save(settingsText(QStringLiteral("z")));
    start();
    ASSERT_TRUE(consuming());
    const QByteArray small = R"({"modem_id":5,"modem_id":5,"a":[1],"a":[]})";
    QByteArray large = R"({"modem_id":5,"a":[)";
    while (large.size() < 80000)
        large += R"({"seq":1,"v":[1.5,2,"x"]},)";
    large += R"(1],"a":[]})";
    Traffic traffic(vhost.name());
    const auto batch = [&](const QByteArray& body, int n) {
        for (int done = 0; done < n; done += 10000) {
            QList<QByteArray> bodies;
            for (int i = done; i < qMin(n, done + 10000); ++i)
                bodies.append(body);
            ASSERT_TRUE(traffic.publish(QStringLiteral("in"), bodies));
        }
        ASSERT_TRUE(inputSettled(120000));
    };
    // Warm-up: buffers, caches and pools at their working size (input and
    // output buffers grow with the bursts of large bodies, up to a bound).
    batch(small, 30000);
    batch(large, 200);
    const qint64 warm = processMemory(process->processId(), "VmRSS");
    batch(small, 300000);
    const qint64 afterSmall = processMemory(process->processId(), "VmRSS");
    batch(large, 200);
    const qint64 afterLarge = processMemory(process->processId(), "VmRSS");
    std::printf("RSS after warm-up %.1f MiB; +%.1f KiB after 300,000 small bodies, +%.1f KiB after 200 of 80 KB\n",
                double(warm) / (1 << 20), double(afterSmall - warm) / 1024, double(afterLarge - afterSmall) / 1024);
    EXPECT_LT(afterSmall - warm, 1 << 20);
    EXPECT_LT(afterLarge - warm, 1 << 20);
}

TEST_F(ShardexTest, StopsAndReloadsInTheMiddleOfABacklogLoseNothingAndDuplicateNothing)
{
    // 30,000 bodies wait. One process is stopped by SIGTERM and the next by
    // SIGINT while they work through them; a third one is reloaded five times
    // (each a drain, then both connections anew) and finishes.
    save(settingsText());
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("in")},
                                                                {QStringLiteral("durable"), true}})});
    Traffic traffic(vhost.name());
    QList<QByteArray> bodies;
    for (int i = 0; i < 30000; ++i)
        bodies.append(QStringLiteral(R"({"modem_id":%1,"n":%2})").arg(i % 7).arg(i).toUtf8());
    ASSERT_TRUE(traffic.publish(QStringLiteral("in"), bodies));
    traffic.collect({QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("p3")});
    for (const int signal : {SIGTERM, SIGINT}) {
        start();
        const int before = traffic.total;
        ASSERT_TRUE(waitFor([&] { return traffic.total >= before + 3000; }, 60000)) << traffic.total;
        ::kill(pid_t(process->processId()), signal);
        ASSERT_TRUE(exits(20000)) << signal;
        EXPECT_EQ(process->exitCode(), 0) << signal;
        EXPECT_TRUE(log().last().endsWith(QStringLiteral(" Error : Shardex has been stopped..."))) << signal;
        EXPECT_LT(traffic.seen.size(), bodies.size()) << "stopped in the middle";
    }
    start();
    for (int reload = 1; reload <= 5; ++reload) {
        const int before = traffic.total;
        ASSERT_TRUE(waitFor([&] { return traffic.total >= before + 2000; }, 60000)) << traffic.total;
        ::kill(pid_t(process->processId()), SIGHUP);
        ASSERT_TRUE(waitLog(QStringLiteral("shard: 3, routing key: p3"), reload + 1)) << reload;
    }
    EXPECT_LT(traffic.seen.size(), bodies.size()) << "reloaded in the middle";
    ASSERT_TRUE(waitFor([&] { return traffic.seen.size() == bodies.size(); }, 120000)) << traffic.seen.size();
    EXPECT_TRUE(inputSettled());
    spin(500);
    std::printf("%d bodies, %d deliveries to the shards, %d duplicates\n", int(bodies.size()), traffic.total,
                traffic.duplicates());
    EXPECT_EQ(traffic.duplicates(), 0);
}

TEST_F(ShardexTest, ASecondSignalEndsTheDrainAtOnce)
{
    // The publishing connection goes silent: confirms never come, and the
    // drain would wait its full ten seconds for them.
    TcpProxy proxy(TestBroker::instance().port());
    save(settingsText(QStringLiteral("p"), 4, QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(proxy.port())));
    start();
    ASSERT_TRUE(consuming());
    ASSERT_TRUE(waitFor([&] { return proxy.connectionCount() == 1; }));
    proxy.setSilent(true);
    send({R"({"modem_id":1})", R"({"modem_id":2})"});
    spin(500);
    ::kill(pid_t(process->processId()), SIGTERM);
    spin(1000);
    ASSERT_EQ(process->state(), QProcess::Running) << "waiting for the confirms";
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(process->processId()), SIGINT);
    ASSERT_TRUE(exits(5000));
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_EQ(count(QStringLiteral("Shardex has been stopped...")), 1);
    EXPECT_TRUE(log().last().endsWith(QStringLiteral("Shardex has been stopped...")));
}

TEST_F(ShardexTest, SighupReloadsTheSettingsAndRefusedOnesKeepTheRouting)
{
    save(settingsText(QStringLiteral("p")));
    start();
    ASSERT_TRUE(consuming());
    ASSERT_TRUE(waitLog(QStringLiteral(" : loaded successfully")));
    ::kill(pid_t(process->processId()), SIGHUP); // the file as it is: loaded, dumped, keys made again
    ASSERT_TRUE(waitLog(QStringLiteral(" : loaded successfully"), 2)) << log().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("shard: 3, routing key: p3"), 2));
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":2})"});
    EXPECT_EQ(shard(QStringLiteral("p2"), 1).size(), 1);
    EXPECT_EQ(process->state(), QProcess::Running);

    // Refused settings, with SIGHUP before the watcher takes the save: the
    // routing goes on with the settings it runs with.
    save(settingsText(QStringLiteral("p"), 0));
    ::kill(pid_t(process->processId()), SIGHUP);
    ASSERT_TRUE(waitLog(QStringLiteral("refused: publisher/shard_count: 0: "))) << log().join(QLatin1Char('\n')).toStdString();
    send({R"({"modem_id":3})"});
    EXPECT_EQ(shard(QStringLiteral("p3"), 1).size(), 1);
    EXPECT_EQ(process->state(), QProcess::Running);
}

TEST_F(ShardexTest, CheckReadsTheSettingsConnectsNowhereAndWritesNoLog)
{
    QTcpServer broker; // a broker that nobody may call
    ASSERT_TRUE(broker.listen(QHostAddress::LocalHost));
    int calls = 0;
    QObject::connect(&broker, &QTcpServer::newConnection, [&] { ++calls; });
    const QString url = QStringLiteral("amqp://u:secret@127.0.0.1:%1/").arg(broker.serverPort());
    const QString good = settingsText(QStringLiteral("p"), 4, QString(), url).replace(TestBroker::instance().url(), url);
    const struct {
        QString text; // empty: no file at all
        int status;
        QString out;
        QStringList err;
    } rows[] = {
        {good, 0, QStringLiteral(": usable: queue in at amqp://u:****@127.0.0.1:"), {}},
        {settingsText(QStringLiteral("p"), 0) + QStringLiteral("stop_binary=maybe\n"), 78, QString(),
         {QStringLiteral("publisher/shard_count: 0: must be a whole number from 1 to 65536"),
          QStringLiteral("publisher/stop_binary: maybe: must be one of true/false, yes/no, on/off, 1/0")}},
        {QString(), 78, QString(), {QStringLiteral("settings file: ") + settings + QStringLiteral(": does not exist")}},
    };
    for (const auto& row : rows) {
        QFile::remove(settings);
        if (!row.text.isEmpty())
            save(row.text);
        QProcess check;
        check.start(shardexBinary(), {QStringLiteral("--check"), QStringLiteral("-c"), settings, QStringLiteral("-l"), logPath});
        ASSERT_TRUE(check.waitForFinished(10000));
        const QString out = QString::fromUtf8(check.readAllStandardOutput());
        const QString err = QString::fromUtf8(check.readAllStandardError());
        SCOPED_TRACE(err.toStdString());
        EXPECT_EQ(check.exitCode(), row.status);
        if (row.out.isEmpty())
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        else
            EXPECT_TRUE(out.contains(row.out) && out.count(QLatin1Char('\n')) == 1) << out.toStdString();
        EXPECT_EQ(err.split(QLatin1Char('\n'), Qt::SkipEmptyParts), row.err);
        EXPECT_FALSE(out.contains(QStringLiteral("secret")) || err.contains(QStringLiteral("secret")));
    }
    spin(200);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(QFile::exists(logPath)) << "nothing written to the log file";
}

// A shard key that no queue takes: the broker returns those publications
// (they are mandatory), and their deliveries go back to the input queue
// instead of being acknowledged as delivered, until a queue takes the key.
TEST_F(ShardexTest, PublicationsNoQueueTakesComeBackAndWaitInTheInputQueue)
{
    QJsonArray ops;
    for (int i = 0; i < 3; ++i) {
        ops.append(peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("r%1").arg(i)}}));
        ops.append(peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("r%1").arg(i)},
                                               {QStringLiteral("exchange"), QStringLiteral("out")},
                                               {QStringLiteral("key"), QStringLiteral("r%1").arg(i)}}));
    }
    runPeer(vhost.name(), ops);
    const quint16 port = freePort();
    save(settingsText(QStringLiteral("r"), 4) + QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    start();
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/healthz").status == 200; }, 30000));
    QList<QByteArray> bodies;
    for (int i = 0; i < 40; ++i)
        bodies.append(QStringLiteral(R"({"modem_id":%1})").arg(i).toUtf8());
    send(bodies);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(shard(QStringLiteral("r%1").arg(i), 10).size(), 10);
    ASSERT_TRUE(waitFor([&] { return count(QStringLiteral("under routing key r3 (312 NO_ROUTE)")) == 1; }))
        << log().join(QLatin1Char('\n')).toStdString();
    const HttpReply health = httpGet(port, "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_TRUE(health.body.contains("routing key r3")) << health.body.constData();
    const QMap<QString, double> m = metricSamples(httpGet(port, "/metrics").body);
    EXPECT_GE(m.value(QStringLiteral("shardex_returned_publications_total{shard=\"3\"}")), 1);
    EXPECT_EQ(m.value(QStringLiteral("shardex_returned_publications_total{shard=\"0\"}")), 0);
    const QJsonObject in = vhost.queue(QStringLiteral("in"));
    EXPECT_EQ(in.value(QStringLiteral("messages_ready")).toInt() + in.value(QStringLiteral("messages_unacknowledged")).toInt(), 10)
        << "the shard-3 bodies wait in the input queue";

    // Once a queue takes the key, they arrive, each once, and the input settles.
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("r3")}}),
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("r3")},
                                                        {QStringLiteral("exchange"), QStringLiteral("out")},
                                                        {QStringLiteral("key"), QStringLiteral("r3")}})});
    EXPECT_EQ(shard(QStringLiteral("r3"), 11, 20).size(), 10);
    EXPECT_TRUE(inputSettled());
    EXPECT_EQ(count(QStringLiteral("under routing key r3")), 1) << "one line a minute per key";
}

// With an alternate exchange the broker routes what no queue takes there:
// nothing is returned, nothing held back.
TEST_F(ShardexTest, AnAlternateExchangeTakesWhatNoShardQueueTakes)
{
    QJsonObject withAlternate = peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("out-ae")}});
    withAlternate.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("alternate-exchange"), QStringLiteral("ae")}});
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("ae")},
                                                                    {QStringLiteral("type"), QStringLiteral("fanout")}}),
                           peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("unrouted")}}),
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("unrouted")},
                                                        {QStringLiteral("exchange"), QStringLiteral("ae")},
                                                        {QStringLiteral("key"), QString()}}),
                           withAlternate,
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("p0")},
                                                        {QStringLiteral("exchange"), QStringLiteral("out-ae")},
                                                        {QStringLiteral("key"), QStringLiteral("p0")}})});
    save(settingsText().replace(QStringLiteral("exchange=out"), QStringLiteral("exchange=out-ae")));
    start();
    ASSERT_TRUE(consuming());
    send({R"({"modem_id":0})", R"({"modem_id":1})", R"({"modem_id":2})", R"({"modem_id":4})"});
    EXPECT_EQ(shard(QStringLiteral("p0"), 2).size(), 2);
    EXPECT_EQ(shard(QStringLiteral("unrouted"), 2).size(), 2);
    EXPECT_TRUE(inputSettled());
    EXPECT_EQ(count(QStringLiteral("returned a publication")), 0);
}

TEST_F(ShardexTest, MetricsCountAKnownMixOfTraffic)
{
    const quint16 port = freePort();
    save(settingsText() + QStringLiteral("stop_binary=yes\n[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    const double beforeStart = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    start();
    const double afterStart = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    // Healthy: the publisher is up too, so no publication waits for it and fails.
    ASSERT_TRUE(waitFor([&] { return httpGet(port, "/healthz").status == 200; }, 30000));
    // Routed twice, a fan-out to the 4 shards, an undecodable body, a binary one dropped.
    const double beforeSend = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    send({R"({"modem_id":1})", R"({"modem_id":2})", R"({"note":"every shard"})", "null", payload(5)});
    ASSERT_TRUE(inputSettled());
    const double afterSettled = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    HttpReply reply = httpGet(port, "/metrics");
    ASSERT_EQ(reply.status, 200) << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(reply.body.contains("# TYPE shardex_deliveries_total counter\n"));
    QMap<QString, double> m = metricSamples(reply.body);
    const QMap<QString, double> expected = {
        {QStringLiteral("shardex_deliveries_total{kind=\"json\"}"), 3},
        {QStringLiteral("shardex_deliveries_total{kind=\"protobuf\"}"), 2}, // the undecodable body counts here
        {QStringLiteral("shardex_fanout_deliveries_total"), 1},
        {QStringLiteral("shardex_shard_publications_total{shard=\"0\"}"), 1},
        {QStringLiteral("shardex_shard_publications_total{shard=\"1\"}"), 2},
        {QStringLiteral("shardex_shard_publications_total{shard=\"2\"}"), 2},
        {QStringLiteral("shardex_shard_publications_total{shard=\"3\"}"), 1},
        {QStringLiteral("shardex_returned_publications_total{shard=\"3\"}"), 0},
        {QStringLiteral("shardex_delivery_duration_seconds_count"), 4}, // the acknowledged ones
        {QStringLiteral("shardex_confirm_duration_seconds_count"), 6},
        {QStringLiteral("shardex_reload_success"), 1},
        {QStringLiteral("shardex_connection_attempts_total{side=\"receiver\",result=\"success\"}"), 1},
        {QStringLiteral("shardex_connection_attempts_total{side=\"receiver\",result=\"failure\"}"), 0},
        {QStringLiteral("shardex_connection_attempts_total{side=\"publisher\",result=\"success\"}"), 1},
        {QStringLiteral("shardex_connection_attempts_total{side=\"publisher\",result=\"failure\"}"), 0},
        {QStringLiteral("shardex_published_total"), 6},
        {QStringLiteral("shardex_confirmed_total"), 6},
        {QStringLiteral("shardex_publish_failed_total"), 0},
        {QStringLiteral("shardex_acknowledged_total"), 4},
        {QStringLiteral("shardex_rejected_total{requeue=\"true\"}"), 0},
        {QStringLiteral("shardex_rejected_total{requeue=\"false\"}"), 1},
        {QStringLiteral("shardex_undecodable_total"), 1},
        {QStringLiteral("shardex_dropped_binary_total"), 1},
        {QStringLiteral("shardex_reloads_total"), 0},
        {QStringLiteral("shardex_connection_up{side=\"receiver\"}"), 1},
        {QStringLiteral("shardex_connection_up{side=\"publisher\"}"), 1},
        {QStringLiteral("shardex_consuming"), 1},
        {QStringLiteral("shardex_publisher_blocked"), 0},
        {QStringLiteral("shardex_unsettled_deliveries"), 0},
        {QStringLiteral("shardex_build_info{version=\"1.6.1-14~jammy\"}"), 1},
    };
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(m.value(it.key(), -1), it.value()) << it.key().toStdString();
    for (const char* name : {"process_resident_memory_bytes", "process_open_fds"})
        EXPECT_GT(m.value(QLatin1String(name), -1), 0) << name;
    for (const char* name : {"shardex_last_delivery_timestamp_seconds", "shardex_last_confirm_timestamp_seconds"}) {
        EXPECT_GE(m.value(QLatin1String(name)), beforeSend - 0.1) << name;
        EXPECT_LE(m.value(QLatin1String(name)), afterSettled + 0.1) << name;
    }
    // Every observation within a generous 30 s (the page's buckets are cumulative).
    for (const char* name : {"shardex_delivery_duration_seconds", "shardex_confirm_duration_seconds"}) {
        const QString family = QLatin1String(name);
        const double count = m.value(family + QStringLiteral("_count"));
        EXPECT_EQ(m.value(family + QStringLiteral("_bucket{le=\"30\"}")), count) << name;
        EXPECT_EQ(m.value(family + QStringLiteral("_bucket{le=\"+Inf\"}")), count) << name;
        EXPECT_GT(m.value(family + QStringLiteral("_sum")), 0) << name;
    }
    // Seconds since the Unix epoch, to the kernel's clock tick.
    EXPECT_GE(m.value(QStringLiteral("process_start_time_seconds")), beforeStart - 1);
    EXPECT_LE(m.value(QStringLiteral("process_start_time_seconds")), afterStart + 1);
    // Counted in ticks of 10 ms, which a process this idle may not have used yet.
    EXPECT_GE(m.value(QStringLiteral("process_cpu_seconds_total"), -1), 0);
    EXPECT_EQ(httpGet(port, "/healthz").body, QByteArray("ok"));

    // A failed publication: shard 3's only queue refuses what comes while full.
    QJsonObject full = peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("full")}});
    full.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("x-max-length"), 0},
                                                         {QStringLiteral("x-overflow"), QStringLiteral("reject-publish")}});
    runPeer(vhost.name(), {peerOp(QStringLiteral("delete_queue"), {{QStringLiteral("queue"), QStringLiteral("p3")}}), full,
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("full")},
                                                       {QStringLiteral("exchange"), QStringLiteral("out")},
                                                       {QStringLiteral("key"), QStringLiteral("p3")}})});
    send({R"({"modem_id":3})"});
    ASSERT_TRUE(waitFor([&] { return metricSamples(httpGet(port, "/metrics").body).value(QStringLiteral("shardex_publish_failed_total")) >= 1; }));
    // Shard 3 gets a queue that takes it again (with none, the body would be returned and wait).
    runPeer(vhost.name(), {peerOp(QStringLiteral("delete_queue"), {{QStringLiteral("queue"), QStringLiteral("full")}}),
                           peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("p3")}}),
                           peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("p3")},
                                                       {QStringLiteral("exchange"), QStringLiteral("out")},
                                                       {QStringLiteral("key"), QStringLiteral("p3")}})});
    ASSERT_TRUE(inputSettled());
    // A reload keeps the counts.
    ::kill(pid_t(process->processId()), SIGHUP);
    ASSERT_TRUE(waitLog(QStringLiteral(" : loaded successfully"), 2));
    // Both connections anew: one more successful attempt each.
    ASSERT_TRUE(waitFor([&] {
        m = metricSamples(httpGet(port, "/metrics").body);
        return m.value(QStringLiteral("shardex_connection_attempts_total{side=\"receiver\",result=\"success\"}")) == 2
               && m.value(QStringLiteral("shardex_connection_attempts_total{side=\"publisher\",result=\"success\"}")) == 2;
    }));
    const double requeued = m.value(QStringLiteral("shardex_rejected_total{requeue=\"true\"}"));
    EXPECT_GE(requeued, 1);
    EXPECT_EQ(m.value(QStringLiteral("shardex_deliveries_total{kind=\"json\"}")), 4 + requeued)
        << "each requeued delivery came again";
    EXPECT_EQ(m.value(QStringLiteral("shardex_deliveries_total{kind=\"protobuf\"}")), 2);
    EXPECT_EQ(m.value(QStringLiteral("shardex_confirmed_total")), 7);
    EXPECT_GE(m.value(QStringLiteral("shardex_publish_failed_total")), 1);
    EXPECT_EQ(m.value(QStringLiteral("shardex_acknowledged_total")), 5);
    EXPECT_EQ(m.value(QStringLiteral("shardex_reloads_total")), 1);
    EXPECT_EQ(m.value(QStringLiteral("shardex_reload_success")), 1);
    EXPECT_EQ(m.value(QStringLiteral("shardex_delivery_duration_seconds_count")), 5);
    EXPECT_EQ(m.value(QStringLiteral("shardex_confirm_duration_seconds_count")), 7);
    double perShard = 0;
    for (int i = 0; i < 4; ++i)
        perShard += m.value(QStringLiteral("shardex_shard_publications_total{shard=\"%1\"}").arg(i));
    EXPECT_EQ(perShard, m.value(QStringLiteral("shardex_published_total")));
}

TEST_F(ShardexTest, DevicesListsTheLoudestDevicesOfASkewedMix)
{
    const quint16 port = freePort();
    save(settingsText() + QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    start();
    ASSERT_TRUE(consuming());
    // 2,000 bodies, shuffled: device 7 sends 40 %, device 9 20 %, 300 others
    // share 750 bodies, and 50 name no device (bodies, not a device).
    QMap<qint32, quint64> sent{{7, 800}, {9, 400}};
    for (qint32 d = 100; d < 400; ++d)
        sent[d] = d < 250 ? 3 : 2;
    QList<QByteArray> bodies;
    for (int i = 0; i < 50; ++i)
        bodies.append(R"({"note":"every shard"})");
    for (auto it = sent.begin(); it != sent.end(); ++it)
        for (quint64 i = 0; i < it.value(); ++i)
            bodies.append(QStringLiteral(R"({"modem_id":%1})").arg(it.key()).toUtf8());
    std::shuffle(bodies.begin(), bodies.end(), std::mt19937(7));
    ASSERT_EQ(bodies.size(), 2000);
    Traffic traffic(vhost.name());
    ASSERT_TRUE(traffic.publish(QStringLiteral("in"), bodies));
    ASSERT_TRUE(inputSettled(60000));

    const HttpReply reply = httpGet(port, "/devices");
    ASSERT_EQ(reply.status, 200);
    std::printf("%s\n", reply.body.constData());
    const QJsonObject page = QJsonDocument::fromJson(reply.body).object();
    EXPECT_EQ(page.value(QStringLiteral("window_seconds")).toInt(), 60);
    EXPECT_EQ(page.value(QStringLiteral("bodies")).toInt(), 2000);
    const QJsonArray devices = page.value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 20);
    for (int i = 0; i < devices.size(); ++i) {
        const QJsonObject d = devices[i].toObject();
        const qint32 device = d.value(QStringLiteral("device")).toInt();
        const qint64 count = d.value(QStringLiteral("count")).toInt(), error = d.value(QStringLiteral("error")).toInt();
        SCOPED_TRACE(device);
        ASSERT_TRUE(sent.contains(device));
        EXPECT_GE(count, qint64(sent[device]));
        EXPECT_LE(count - error, qint64(sent[device]));
        EXPECT_LE(error, 1950 / 1024) << "within the sketch's bound: device bodies / 1024";
        EXPECT_NEAR(d.value(QStringLiteral("share")).toDouble(), double(count) / 2000, 0.0005);
        EXPECT_EQ(d.value(QStringLiteral("shard")).toInt(), device % 4);
    }
    EXPECT_EQ(devices[0].toObject().value(QStringLiteral("device")).toInt(), 7);
    EXPECT_EQ(devices[1].toObject().value(QStringLiteral("device")).toInt(), 9);
}

TEST_F(ShardexTest, TheStartTimeIsRightWhereProcShowsOnlyTheProcesses)
{
    // The unit's ProcSubset=pid: a /proc with the processes only, no /proc/stat.
    const QStringList sandbox = {QStringLiteral("--user"), QStringLiteral("--map-root-user"), QStringLiteral("--mount"),
                                 QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--kill-child"),
                                 QStringLiteral("sh"), QStringLiteral("-c"),
                                 QStringLiteral("mount -t proc -o subset=pid proc /proc && test ! -e /proc/stat "
                                                "&& exec \"$0\" \"$@\"")};
    if (QProcess::execute(QStringLiteral("unshare"), sandbox + QStringList{QStringLiteral("true")}) != 0)
        GTEST_SKIP() << "no user, mount and pid namespaces here";
    const quint16 port = freePort();
    save(settingsText() + QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port));
    const double beforeStart = double(QDateTime::currentMSecsSinceEpoch()) / 1000;
    process = std::make_unique<QProcess>();
    process->start(QStringLiteral("unshare"), sandbox + QStringList{shardexBinary(), QStringLiteral("-c"), settings,
                                                                      QStringLiteral("-l"), logPath});
    HttpReply page;
    ASSERT_TRUE(waitFor([&] { return (page = httpGet(port, "/metrics")).status == 200; }, 30000))
        << process->readAllStandardError().toStdString();
    const double started = metricSamples(page.body).value(QStringLiteral("process_start_time_seconds"));
    EXPECT_GE(started, beforeStart - 1);
    EXPECT_LE(started, double(QDateTime::currentMSecsSinceEpoch()) / 1000 + 1);
}
