// The shard router in this process, against the test broker: routing,
// acknowledgement and restarts. Each test has its own vhost and settings file.
#include "complex_message.pb.h"
#include "config/rabbit_config.h"
#include "router/rabbit_connector.h"
#include "support/log_file.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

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
    bool inputSettled()
    {
        return waitFor([&] {
            const QJsonObject q = vhost.queue(QStringLiteral("in"));
            return !q.isEmpty() && q.value(QStringLiteral("messages_ready")).toInt() == 0
                   && q.value(QStringLiteral("messages_unacknowledged")).toInt() == 0;
        }, 20000);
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
        {"shard_count=0\n", "publisher/shard_count is 0, it must be 1 to 65536"},
        {"shard_count=-1\n", "publisher/shard_count is 4294967295, it must be 1 to 65536"},
        {"shard_count=65537\n", "publisher/shard_count is 65537, it must be 1 to 65536"},
        {"routing_key_prefix=\n", "publisher/routing_key_prefix is empty"},
        {"[receiver]\nprefetch_count=0\n", "receiver/prefetch_count is 0, it must be 1 to 65535"},
        {"[receiver]\nprefetch_count=70000\n", "receiver/prefetch_count is 70000, it must be 1 to 65535"},
        {"routing_key_prefix=" "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n",
         "publisher/routing_key_prefix makes a name of 256 bytes"},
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
        content.replace(QRegularExpression(QStringLiteral("(?m)^%1=.*$").arg(key)), settingsText.trimmed().section(QLatin1Char('\n'), -1));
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
