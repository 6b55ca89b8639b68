#include "config/rabbit_config.h"
#include "support/log_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RabbitConfigTest : public ::testing::Test {
protected:
    QString write(const QByteArray& content)
    {
        const QString path = dir.filePath(QStringLiteral("shardex.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return path;
    }
    // The texts of the Info lines, without timestamp and the empty name's ": ".
    QStringList texts() const
    {
        QStringList out;
        for (const QString& line : log.lines())
            out << line.mid(line.indexOf(QStringLiteral(": ")) + 2);
        return out;
    }

    QTemporaryDir dir;
    LogFile log{3};
};

} // namespace

TEST_F(RabbitConfigTest, MissingFileFailsWithOneErrorLineAndChangesNothing)
{
    RabbitConfig config(dir.filePath(QStringLiteral("absent.ini")));
    config.shard_count = 7;
    EXPECT_FALSE(config.Load(log.log()));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" Error : bool RabbitConfig::Load(logger&) cannot find settings file: ")
                                  + config.file_path));
    EXPECT_EQ(config.shard_count, 7u);
}

TEST_F(RabbitConfigTest, EmptyFileFailsWithOneErrorLine)
{
    RabbitConfig config(write(""));
    EXPECT_FALSE(config.Load(log.log()));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(
        " Error : bool RabbitConfig::Load(logger&) cannot load settings, will be used default")));
}

TEST_F(RabbitConfigTest, OnlyThePrefixGivesEveryDefaultAndTheFifteenLineDump)
{
    const QString path = write("[publisher]\nrouting_key_prefix=shard.\n");
    RabbitConfig config(path);
    ASSERT_TRUE(config.Load(log.log()));

    const QStringList expected = {
        QStringLiteral("bool RabbitConfig::Load(logger&)") + path + QStringLiteral(" : loaded successfully"),
        QStringLiteral("=======receiver:"),
        QStringLiteral("path: amqp://guest:****@localhost:5672/"),
        QStringLiteral("queue: vd_route"),
        QStringLiteral("host: /api"),
        QStringLiteral("mode: 8"),
        QStringLiteral("prefetch: 100"),
        QStringLiteral("exchange: ---"),
        QStringLiteral("routing key: ---"),
        QStringLiteral("=======publisher: "),
        QStringLiteral("path: amqp://guest:****@localhost:5672/"),
        QStringLiteral("exchange: vendi.api"),
        QStringLiteral("host: /api"),
        QStringLiteral("shard_count: 4"),
        QStringLiteral("stop_binary: 0"),
        QStringLiteral("routing_key_prefix: shard."),
    };
    EXPECT_EQ(texts(), expected);
    EXPECT_EQ(config.receiver.path, QStringLiteral("amqp://guest:guest@localhost:5672/"));
    EXPECT_TRUE(config.receiver.bindings.isEmpty());
    EXPECT_TRUE(config.receiver.arguments.isEmpty());
}

TEST_F(RabbitConfigTest, EveryKeyIsReadIntoItsField)
{
    RabbitConfig config(write("[receiver]\n"
                              "path=amqp://u:secret@rx.example:5673/\n"
                              "r_que=input\nvhost=/in\nmode=2\nprefetch_count=70000\n"
                              "bindings/exchange=ex.in\nbindings/routekey=rk.in\n"
                              "[publisher]\n"
                              "path=amqp://p:other@tx.example/\n"
                              "exchange=ex.out\nvhost=/out\nrouting_key_prefix=abc\n"
                              "shard_count=12\nstop_binary=true\n"));
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_EQ(config.receiver.path, QStringLiteral("amqp://u:secret@rx.example:5673/"));
    EXPECT_EQ(config.receiver.queue, QStringLiteral("input"));
    EXPECT_EQ(config.receiver.vhost, QStringLiteral("/in"));
    EXPECT_EQ(config.receiver.mode, 2);
    EXPECT_EQ(config.receiver.prefetch_count, 70000);
    ASSERT_EQ(config.receiver.bindings.size(), 1);
    EXPECT_EQ(config.receiver.bindings[0], qMakePair(QStringLiteral("ex.in"), QStringLiteral("rk.in")));
    EXPECT_EQ(config.publisher.path, QStringLiteral("amqp://p:other@tx.example/"));
    EXPECT_EQ(config.publisher.exchange, QStringLiteral("ex.out"));
    EXPECT_EQ(config.publisher.vhost, QStringLiteral("/out"));
    EXPECT_EQ(config.routing_key_prefix, QStringLiteral("abc"));
    EXPECT_EQ(config.shard_count, 12u);
    EXPECT_TRUE(config.stop_binary);

    // No password reaches the log, only the masked URLs.
    const QByteArray raw = log.raw();
    EXPECT_FALSE(raw.contains("secret"));
    EXPECT_FALSE(raw.contains("other"));
    EXPECT_TRUE(raw.contains("path: amqp://u:****@rx.example:5673/"));
    EXPECT_TRUE(raw.contains("path: amqp://p:****@tx.example/"));
    EXPECT_TRUE(raw.contains("exchange: ex.in\r\n"));
    EXPECT_TRUE(raw.contains("routing key: rk.in\r\n"));
}

TEST_F(RabbitConfigTest, BindingNeedsBothNamesAndTheExchangeHasADefault)
{
    RabbitConfig config(write("[receiver]\nbindings/routekey=rk\n"));
    ASSERT_TRUE(config.Load(log.log()));
    ASSERT_EQ(config.receiver.bindings.size(), 1);
    EXPECT_EQ(config.receiver.bindings[0], qMakePair(QStringLiteral("vendi.api"), QStringLiteral("rk")));

    config.file_path = write("[receiver]\nbindings/routekey=rk\nbindings/exchange=\n");
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_TRUE(config.receiver.bindings.isEmpty());
}

TEST_F(RabbitConfigTest, ReloadReplacesTheBindingAndRestoresDefaultsOfRemovedKeys)
{
    RabbitConfig config(write("[receiver]\nbindings/routekey=one\nr_que=q1\n[publisher]\nshard_count=9\n"));
    ASSERT_TRUE(config.Load(log.log()));
    ASSERT_EQ(config.receiver.bindings.size(), 1);

    write("[receiver]\nbindings/routekey=two\n");
    ASSERT_TRUE(config.Load(log.log()));
    ASSERT_EQ(config.receiver.bindings.size(), 1);
    EXPECT_EQ(config.receiver.bindings[0].second, QStringLiteral("two"));
    EXPECT_EQ(config.receiver.queue, QStringLiteral("vd_route"));
    EXPECT_EQ(config.shard_count, 4u);
    EXPECT_EQ(log.grep(QStringLiteral("routing key: two")).size(), 1);
}

TEST_F(RabbitConfigTest, ConversionsFollowTheVariantRules)
{
    struct Row {
        const char* stop_binary;
        bool expected;
    };
    const Row rows[] = {{"true", true}, {"1", true}, {"yes", true}, {"FALSE", false},
                        {"False", false}, {"0", false}, {"", false}};
    for (const Row& row : rows) {
        RabbitConfig config(write(QByteArray("[publisher]\nstop_binary=") + row.stop_binary + "\n"));
        ASSERT_TRUE(config.Load(log.log()));
        EXPECT_EQ(config.stop_binary, row.expected) << "stop_binary=" << row.stop_binary;
    }

    RabbitConfig config(write("[publisher]\nshard_count=abc\n[receiver]\nmode=x\nprefetch_count=12.5\n"));
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_EQ(config.shard_count, 0u);
    EXPECT_EQ(config.receiver.mode, 0);
    EXPECT_EQ(config.receiver.prefetch_count, 0);

    config.file_path = write("[publisher]\nshard_count=-1\n");
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_EQ(config.shard_count, 4294967295u);
    EXPECT_EQ(log.grep(QStringLiteral("shard_count: 4294967295")).size(), 1);
}

TEST_F(RabbitConfigTest, TextValuesWithCommasStayWhole)
{
    RabbitConfig config(write("[publisher]\nrouting_key_prefix=a,b\npath=amqp://u:p,w@h/\n"));
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_EQ(config.routing_key_prefix, QStringLiteral("a,b"));
    EXPECT_EQ(config.publisher.path, QStringLiteral("amqp://u:p,w@h/"));
    EXPECT_FALSE(log.raw().contains("p,w"));
}
