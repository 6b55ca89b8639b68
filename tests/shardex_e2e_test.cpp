// The shardex binary end to end: real processes, settings and log files, the
// test broker (each test in its own vhost) and an independent client.
#include "complex_message.pb.h"
#include "support/process_memory.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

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

ProcessResult runShardex(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(SHARDEX_BINARY), args);
    p.waitForFinished(30000);
    return ProcessResult{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput() + p.readAllStandardError()};
}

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
        process->start(QStringLiteral(SHARDEX_BINARY), {QStringLiteral("-c"), settings, QStringLiteral("-l"), logPath});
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
    EXPECT_TRUE(r.out.contains("-c <file>")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("-l <file>"));
    EXPECT_TRUE(r.out.contains("configuration file"));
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
    r = runShardex({QStringLiteral("-c"), dir.filePath(QStringLiteral("missing.ini")), QStringLiteral("-l"), logPath});
    EXPECT_EQ(r.exitCode, 0);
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

TEST_F(ShardexTest, SavedChangesReloadEveryTimeAndABadOneStopsTheService)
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

    save(settingsText(QStringLiteral("q"), 0));
    ASSERT_TRUE(exits()) << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_EQ(count(QStringLiteral(" Error : bool RabbitConnector::StartWorking() refused: publisher/shard_count: 0: must be")), 1);
    EXPECT_TRUE(log().last().endsWith(QStringLiteral(" Error : Shardex has been stopped...")));
}

TEST_F(ShardexTest, RefusedFirstStartSaysWhyAndExits)
{
    save(settingsText(QStringLiteral("p"), 4).replace(QStringLiteral("prefetch_count=20"),
                                                      QStringLiteral("prefetch_count=70000")));
    start();
    ASSERT_TRUE(exits());
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_EQ(count(QStringLiteral("refused: receiver/prefetch_count: 70000: must be a whole number from 1 to 65535")), 1);
    EXPECT_EQ(count(QStringLiteral("Shardex has been stopped...")), 1);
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

TEST_F(ShardexTest, AHugeUnparsableBodyIsDumpedInPart)
{
    save(settingsText());
    start();
    ASSERT_TRUE(consuming());
    // 0xff first: neither JSON nor a protobuf envelope.
    QByteArray body(16 * 1024 * 1024, Qt::Uninitialized);
    std::mt19937 random(20240611);
    for (char& c : body)
        c = char(random());
    body[0] = char(0xff);
    const qint64 logBefore = QFileInfo(logPath).size();
    send({body});

    ASSERT_TRUE(waitLog(QStringLiteral(" Error : cannot parse from binary array, size= 16777216"), 1, 60000));
    EXPECT_TRUE(inputSettled()) << "rejected, not requeued";
    const qint64 growth = QFileInfo(logPath).size() - logBefore;
    const qint64 peak = processMemory(process->processId(), "VmHWM");
    std::printf("log growth %lld bytes, VmHWM %lld bytes\n", growth, peak);
    EXPECT_LT(growth, 1 << 20);
    if (memoryFiguresMeaningful) {
        ASSERT_GT(peak, 0);
        EXPECT_LT(peak, 160'000'000);
    }
    EXPECT_EQ(process->state(), QProcess::Running);
}
