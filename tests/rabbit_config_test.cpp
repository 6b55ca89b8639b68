#include "amqp/amqp_url.h"
#include "config/password_file.h"
#include "config/rabbit_config.h"
#include "config/settings_check.h"
#include "support/log_file.h"
#include "support/process_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class RabbitConfigTest : public ::testing::Test {
protected:
    // QSettings caches a file by path, size and time: rows of one size written
    // within one clock tick need names of their own.
    QString write(const QByteArray& content, const QString& name = QStringLiteral("shardex.ini"))
    {
        const QString path = dir.filePath(name);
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
    EXPECT_TRUE(config.publisher.carry_properties);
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
                              "shard_count=12\nstop_binary=true\ncarry_properties=no\n"
                              "failover_paths=amqp://p:other@tx2.example/ , amqp://p:other@tx3.example/\n"));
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
    EXPECT_FALSE(config.publisher.carry_properties);
    EXPECT_EQ(config.publisher.failover_paths,
              QStringList({"amqp://p:other@tx2.example/", "amqp://p:other@tx3.example/"}));
    EXPECT_TRUE(config.receiver.failover_paths.isEmpty());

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

TEST_F(RabbitConfigTest, ConversionsOfBooleansAndNumbers)
{
    struct Row {
        const char* stop_binary;
        bool expected;
    };
    // A value that is no boolean keeps the default; check_settings refuses it.
    const Row rows[] = {{"true", true},   {"1", true},    {"yes", true},  {"FALSE", false}, {"False", false},
                        {"0", false},     {"", false},    {"no", false},  {"oFf", false},   {"\" On \"", true},
                        {"maybe", false}, {"2", false}};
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

TEST_F(RabbitConfigTest, CheckGivesEveryProblemAsKeyValueReason)
{
    const QByteArray k252(252, 'k');
    const QString garbage = write("not a certificate\n", QStringLiteral("garbage.pem"));
    const QString missing = dir.filePath(QStringLiteral("missing.pem"));
    const QString emptyFile = write("", QStringLiteral("empty-password"));
    const QString emptyLine = write("\nx9Wk\n", QStringLiteral("empty-first-line"));
    const QString e128(128, QChar(0xE9)); // 256 bytes of UTF-8
    const QString longer = QStringLiteral("is 256 bytes long, at most 255 are allowed");
    const struct {
        QByteArray text;
        QStringList problems;
    } rows[] = {
        {"[publisher]\nrouting_key_prefix=shard.\n", {}},
        {"[receiver]\npath=amqp://u:a%2Fb@h/\nprefetch_count=65535\n[publisher]\nrouting_key_prefix=s.\n"
         "shard_count=65536\nstop_binary=Off\n",
         {}},
        {"[publisher]\nrouting_key_prefix=s.\nshard_count=abc\n",
         {"publisher/shard_count: abc: must be a whole number from 1 to 65536"}},
        {"[publisher]\nrouting_key_prefix=s.\nshard_count=-1\n",
         {"publisher/shard_count: -1: must be a whole number from 1 to 65536"}},
        {"[publisher]\nrouting_key_prefix=s.\nshard_count=65537\n",
         {"publisher/shard_count: 65537: must be a whole number from 1 to 65536"}},
        {"[publisher]\nrouting_key_prefix=\n", {"publisher/routing_key_prefix: : must not be empty"}},
        {"[receiver]\nprefetch_count=12.5\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/prefetch_count: 12.5: must be a whole number from 1 to 65535"}},
        {"[receiver]\nprefetch_count=65536\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/prefetch_count: 65536: must be a whole number from 1 to 65535"}},
        {"[receiver]\nmax_held_mib=0\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/max_held_mib: 0: must be a whole number from 1 to 1048576"}},
        {"[publisher]\nrouting_key_prefix=s.\nstop_binary=maybe\nshard_count=0\ncarry_properties=some\n",
         {"publisher/shard_count: 0: must be a whole number from 1 to 65536",
          "publisher/stop_binary: maybe: must be one of true/false, yes/no, on/off, 1/0",
          "publisher/carry_properties: some: must be one of true/false, yes/no, on/off, 1/0"}},
        // The longest key is the prefix and "9999".
        {"[publisher]\nshard_count=10000\nrouting_key_prefix=" + k252 + "\n",
         {"publisher/routing_key_prefix: " + QString(40, QLatin1Char('k'))
          + "...: makes routing keys of up to 256 bytes, at most 255 are allowed"}},
        {"[receiver]\nr_que=" + e128.toUtf8() + "\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/r_que: " + e128.left(40) + "...: " + longer}},
        {"[receiver]\nbindings/routekey=" + k252 + "kkkk\n[publisher]\nrouting_key_prefix=s.\nexchange=" + k252
             + "kkkk\n",
         {"publisher/exchange: " + QString(40, QLatin1Char('k')) + "...: " + longer,
          "receiver/bindings/routekey: " + QString(40, QLatin1Char('k')) + "...: " + longer}},
        {"[receiver]\npath=amqp://svc:Zq7/x9Wk@host/\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/path: amqp://svc:****@host/: an '@' follows the host: write '/', '?' and '#' in the user name"
          " or password as %2F, %3F and %23 (and '@' in the virtual host as %40)"}},
        {"[publisher]\nrouting_key_prefix=s.\npath=amqp://u:pw@h:0/\n",
         {"publisher/path: amqp://u:****@h:0/: the port is not a number from 1 to 65535"}},
        {"[receiver]\ntls_verify=maybe\ntls_ca_file=" + missing.toUtf8() + "\n[publisher]\nrouting_key_prefix=s.\n"
             + "tls_cert_file=" + garbage.toUtf8() + "\n",
         {"receiver/tls_verify: maybe: must be one of true/false, yes/no, on/off, 1/0",
          "receiver/tls_ca_file: " + missing + ": cannot be read",
          "publisher/tls_cert_file: " + garbage + ": holds no PEM certificate",
          "publisher/tls_key_file: : must name the key of tls_cert_file"}},
        {"[receiver]\ntls_ca_file=" + dir.path().toUtf8() + "\ntls_cert_file=" + emptyFile.toUtf8() + "\ntls_key_file="
             + garbage.toUtf8() + "\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/tls_ca_file: " + dir.path() + ": cannot be read",
          "receiver/tls_cert_file: " + emptyFile + ": holds no PEM certificate",
          "receiver/tls_key_file: " + garbage + ": holds no unencrypted PEM private key"}},
        {"[receiver]\ntls_verify=yes\n[publisher]\nrouting_key_prefix=s.\n",
         {"receiver/tls_verify: yes: needs an amqps:// URL in receiver/path"}},
        {"[receiver]\nfailover_paths=amqp://u:Zq7@h2:99999/ amqp://h3/\n[publisher]\nrouting_key_prefix=s.\n"
         "path=amqps://h1/\ntls_verify=on\nfailover_paths=amqps://h2/,amqp://h3/\n",
         {"receiver/failover_paths: entry 1 of 2: the port is not a number from 1 to 65535",
          "publisher/tls_verify: on: needs an amqps:// URL in publisher/failover_paths"}},
        // A raw comma or blank in a password splits the entry: its pieces are never shown.
        {"[receiver]\nfailover_paths=amqp://u:Tr0ub4dor,x9Wk@h2/ amqp://u:Zq7 x9Wk@h3/\n[publisher]\n"
         "routing_key_prefix=s.\n",
         {"receiver/failover_paths: entry 1 of 4: the port is not a number from 1 to 65535",
          "receiver/failover_paths: entry 2 of 4: the URL does not begin with amqp:// or amqps://",
          "receiver/failover_paths: entry 3 of 4: the port is not a number from 1 to 65535",
          "receiver/failover_paths: entry 4 of 4: the URL does not begin with amqp:// or amqps://"}},
        // A password file is named by its path, never by what it holds.
        {"[receiver]\npassword_file=" + missing.toUtf8() + "\n[publisher]\nrouting_key_prefix=s.\npassword_file="
             + emptyLine.toUtf8() + "\n",
         {"receiver/password_file: " + missing + ": cannot be read",
          "publisher/password_file: " + emptyLine + ": has an empty first line"}},
        {"[receiver]\npassword_file=" + emptyFile.toUtf8() + "\n[publisher]\nrouting_key_prefix=s.\npassword_file="
             + dir.path().toUtf8() + "\n",
         {"receiver/password_file: " + emptyFile + ": is empty", "publisher/password_file: " + dir.path() + ": cannot be read"}},
        // A URL pasted as a line of its own is ignored; neither its warning nor a problem shows it.
        {"[receiver]\namqp://shardex:HUNTER2pw@rabbit-2:5672/vhost=/api\n[publisher]\nrouting_key_prefix=s.\n", {}},
    };
    int n = 0;
    for (const auto& row : rows) {
        RabbitConfig config(write(row.text, QStringLiteral("check%1.ini").arg(++n)));
        ASSERT_TRUE(config.Load(log.log())) << row.text.toStdString();
        const QStringList problems = check_settings(config);
        EXPECT_EQ(problems, row.problems) << row.text.toStdString();
        // What --check prints: the warnings, then the problems.
        const QString printed = (config.ignored + problems).join(QLatin1Char('\n'));
        for (const char* fragment : {"Zq7", "x9Wk", "Tr0ub4dor", "HUNTER2"})
            EXPECT_FALSE(printed.contains(QLatin1String(fragment))) << fragment << " in " << printed.toStdString();
    }
}

TEST_F(RabbitConfigTest, PasswordFileReplacesThePasswordOfEveryUrlOfItsSide)
{
    // Characters a URL has to escape, a blank and a non-ASCII letter; CR LF ends the line.
    const QString password = QStringLiteral("p@ss:w/rd%,?# x\u00e9");
    const QString file = write(password.toUtf8() + "\r\nsecond line\n", QStringLiteral("rabbit-password"));
    RabbitConfig config(write("[receiver]\npath=amqp://svc:old@h1:5673/v\nfailover_paths=amqp://h2/ amqps://u@h3/ "
                              "amqp://:old@h4/\npassword_file=" + file.toUtf8() + "\n"
                              "[publisher]\nrouting_key_prefix=s.\npath=amqp://p:own@h5/\n"));
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_TRUE(check_settings(config).isEmpty());
    EXPECT_EQ(config.receiver.password, password);
    EXPECT_TRUE(config.publisher.password.isEmpty());

    const QStringList urls =
        urls_with_password(QStringList{config.receiver.path} + config.receiver.failover_paths, config.receiver.password);
    const struct {
        const char* user;
        const char* host;
        quint16 port;
    } expected[] = {{"svc", "h1", 5673}, {"guest", "h2", 5672}, {"u", "h3", 5671}, {"", "h4", 5672}};
    ASSERT_EQ(urls.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const AmqpUrl parsed = AmqpUrl::parse(urls[i]);
        ASSERT_TRUE(parsed.valid) << parsed.error.toStdString();
        EXPECT_EQ(parsed.password, password);
        EXPECT_EQ(parsed.user, QLatin1String(expected[i].user));
        EXPECT_EQ(parsed.host, QLatin1String(expected[i].host));
        EXPECT_EQ(parsed.port, expected[i].port);
    }
    EXPECT_EQ(AmqpUrl::parse(urls[0]).vhost, QStringLiteral("v"));
    EXPECT_EQ(urls_with_password({config.publisher.path}, config.publisher.password), QStringList{config.publisher.path});
    // The dump names the file, never what it holds.
    EXPECT_EQ(log.grep(QStringLiteral(": password_file: ") + file).size(), 1);
    EXPECT_FALSE(log.raw().contains("p@ss") || log.raw().contains("second"));

    // A bare name is a credential of systemd's LoadCredential= when
    // $CREDENTIALS_DIRECTORY is set, else a file in the working directory.
    const QString oldDir = QDir::currentPath();
    struct Restore {
        QString dir;
        ~Restore()
        {
            qunsetenv("CREDENTIALS_DIRECTORY");
            QDir::setCurrent(dir);
        }
    } restore{oldDir};
    QTemporaryDir credentials;
    QFile credential(credentials.filePath(QStringLiteral("rabbit-password")));
    ASSERT_TRUE(credential.open(QIODevice::WriteOnly));
    credential.write("from-credential\n");
    credential.close();
    const QString bare = write("[publisher]\nrouting_key_prefix=s.\npassword_file=rabbit-password\n", QStringLiteral("bare.ini"));
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    qputenv("CREDENTIALS_DIRECTORY", credentials.path().toUtf8());
    RabbitConfig named(bare);
    ASSERT_TRUE(named.Load(log.log()));
    EXPECT_EQ(named.publisher.password, QStringLiteral("from-credential"));
    credential.remove();
    ASSERT_TRUE(named.Load(log.log()));
    EXPECT_EQ(check_settings(named), QStringList{QStringLiteral("publisher/password_file: rabbit-password: cannot be read (as ")
                                                 + credential.fileName() + QLatin1Char(')')});
    qunsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_TRUE(named.Load(log.log()));
    EXPECT_EQ(named.publisher.password, password);
    // Outside systemd the check says where a bare name was looked for.
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("rabbit-password"))));
    ASSERT_TRUE(named.Load(log.log()));
    EXPECT_EQ(check_settings(named), QStringList{QStringLiteral("publisher/password_file: rabbit-password: cannot be read "
                                                                "(in the working directory: for a credential, set CREDENTIALS_DIRECTORY)")});
}

TEST_F(RabbitConfigTest, WhatShardexDoesNotReadIsNamedWithTheNearestSetting)
{
    const struct {
        QByteArray text;
        QStringList warnings;
    } rows[] = {
        // Two backslashes end a value in one: the next line is a line of its own.
        {"[publisher]\nshard_cout=16\nrouting_key_prefix=s.\\\\\nexchage=my.x\nshard_cout=17\n",
         {"publisher/shard_cout: not a setting of shardex (did you mean shard_count?); ignored",
          "publisher/exchage: not a setting of shardex (did you mean exchange?); ignored"}},
        {"[publsher]\nshard_count=16\n[Metrics]\nlisten=x\n",
         {"[publsher]: not a section of shardex (did you mean publisher?); its keys are ignored",
          "[Metrics]: not a section of shardex (did you mean metrics?); its keys are ignored"}},
        // Keys of another section, or of none. What is close to no setting may
        // be a password (a base64 one ends in '='): it is named by its line.
        {"shard_count=3\n[receiver]\nexchange=x\nbindings/exchnage=y\nTr0ub4dorx9Wk==\n[x9Wk]\n",
         {"shard_count: not a setting of shardex (did you mean publisher/shard_count?); ignored",
          "receiver/exchange: not a setting of shardex (did you mean bindings/exchange?); ignored",
          "receiver/bindings/exchnage: not a setting of shardex (did you mean bindings/exchange?); ignored",
          "line 5: not a setting of shardex; ignored", "line 6: not a section of shardex; its keys are ignored"}},
        {"[receiver]\nr_que vd_route\n=x\namqp://u:Zq7@h=1\n",
         {"line 2: not a key=value line, a [section] or a comment; ignored",
          "line 3: not a key=value line, a [section] or a comment; ignored",
          "line 4: not a setting of shardex; ignored"}},
        // A URL pasted as a line of its own is a key up to its first '='. A key
        // with "://" or '@' is a URL or part of one: it is named by its line,
        // even where its last part is a setting. A URL as the value of a
        // misspelt key is never shown, so the key keeps its suggestion.
        {"[receiver]\namqp://shardex:HUNTER2pw@rabbit-2:5672/vhost=/api\nshardex:x9Wk@rabbit-2/vhost=/api\n"
         "pth=amqp://u:Zq7@h/\n",
         {"line 2: not a setting of shardex; ignored", "line 3: not a setting of shardex; ignored",
          "receiver/pth: not a setting of shardex (did you mean path?); ignored"}},
        // A key of more than 64 characters is no name of shardex: its line only.
        {"[receiver]\n" + QByteArray(55, 'o') + "/exchange=x\n" + QByteArray(56, 'o') + "/exchange=x\n",
         {"receiver/" + QString(55, QLatin1Char('o'))
              + "/exchange: not a setting of shardex (did you mean bindings/exchange?); ignored",
          "line 3: not a setting of shardex; ignored"}},
        // A NUL byte does not end the file.
        {QByteArray("[publisher]\n") + QByteArray(1, '\0') + "\nshard_cout=1\n",
         {"line 2: not a key=value line, a [section] or a comment; ignored",
          "publisher/shard_cout: not a setting of shardex (did you mean shard_count?); ignored"}},
        // Every form QSettings reads: a byte-order mark, CR LF, comments, a
        // value continued on the next line, subsections, [General], '\'.
        {"\xEF\xBB\xBF; c\r\n# d=1\r\n\r\n[receiver]\r\npath=amqp://h/\\\r\n  continued\r\nbindings\\routekey=k\r\n"
         "[receiver/bindings]\r\nexchange=x\r\n[publisher]\r\npassword_file=pw\r\ntls_verify=no\r\n[metrics]\r\n"
         "listen=127.0.0.1:1\r\n[General]\r\n",
         {}},
    };
    int n = 0;
    for (const auto& row : rows) {
        LogFile rowLog{2};
        RabbitConfig config(write(row.text, QStringLiteral("unknown%1.ini").arg(++n)));
        ASSERT_TRUE(config.Load(rowLog.log())) << row.text.toStdString();
        EXPECT_EQ(config.ignored, row.warnings) << config.ignored.join(QLatin1Char('\n')).toStdString();
        QStringList logged;
        for (const QString& line : rowLog.grep(QStringLiteral(" Warning : ")))
            logged << line.mid(line.indexOf(QStringLiteral(" Warning : ")) + 11);
        EXPECT_EQ(logged, row.warnings);
        for (const char* fragment : {"Zq7", "x9Wk", "Tr0ub4dor", "HUNTER2"})
            EXPECT_FALSE(rowLog.raw().contains(fragment)) << fragment;
    }
}

TEST_F(RabbitConfigTest, ATenMegabyteKeyIsNamedByItsLineWithinSecondsAndMegabytes)
{
    // A suggestion worked out over the whole key takes some 15 s and 1.3 GB.
    // Measured on a RelWithDebInfo build: 0.15 to 0.4 s, and a peak of about
    // 115 MiB for the whole test process. The bounds are well above that
    // (7 times and more, 2.5 times), so that a busy machine does not fail them.
    const QString path = write("[publisher]\nrouting_key_prefix=s.\n" + QByteArray(10 << 20, 'k') + "=1\n");
    QElapsedTimer timer;
    timer.start();
    RabbitConfig config(path);
    ASSERT_TRUE(config.Load(log.log()));
    EXPECT_TRUE(check_settings(config).isEmpty());
    const qint64 ms = timer.elapsed();
    const qint64 peak = processMemory(QCoreApplication::applicationPid(), "VmHWM");
    std::printf("10 MB key: %lld ms, VmHWM %lld MiB\n", ms, peak >> 20);
    EXPECT_EQ(config.ignored, QStringList{QStringLiteral("line 3: not a setting of shardex; ignored")});
    if (timingFiguresMeaningful) {
        EXPECT_LT(ms, 3000);
    }
    if (memoryFiguresMeaningful) {
        EXPECT_LT(peak, qint64(300) << 20);
    }
}
