// The exchange publisher against the test broker.
#include "config/rabbit_config.h"
#include "config/settings_check.h"
#include "rabbit/rabbit_publisher.h"
#include "support/log_file.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace {


class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TestBroker::instance().available()) << "no test broker"; }
    rabbit_publisher_config config(const QString& exchange, const QString& url = TestBroker::instance().url())
    {
        return rabbit_publisher_config{url, exchange, vhost.name(), tls_settings(), QStringList()};
    }
    QJsonArray drain(const QString& queue, int count)
    {
        return runPeer(vhost.name(), {peerOp(QStringLiteral("wait_get"), {{QStringLiteral("queue"), queue},
                                                                      {QStringLiteral("count"), count},
                                                                      {QStringLiteral("timeout"), 5}})})[0]
            .toArray();
    }

    LogFile log{4};
    TestVhost vhost{QStringLiteral("tx")};
};

} // namespace

TEST_F(PublisherTest, ContentTypeRoutingKeyAndBodyReachTheBroker)
{
    runPeer(vhost.name(),
            {peerOp(QStringLiteral("declare_exchange"), {{QStringLiteral("exchange"), QStringLiteral("out")}}),
             peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("rk")}}),
             peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("empty")}}),
             peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("rk")},
                                         {QStringLiteral("exchange"), QStringLiteral("out")},
                                         {QStringLiteral("key"), QStringLiteral("ab")}}),
             peerOp(QStringLiteral("bind"), {{QStringLiteral("queue"), QStringLiteral("empty")},
                                         {QStringLiteral("exchange"), QStringLiteral("out")},
                                         {QStringLiteral("key"), QString()}})});
    rabbit_publisher<rabbit_publisher_config> publisher(&log.log(), config(QStringLiteral("out")), nullptr);
    QSignalSpy confirmed(&publisher, &rabbit_publisher_impl::confirmed);
    QSignalSpy failed(&publisher, &rabbit_publisher_impl::failed);
    ASSERT_TRUE(waitFor([&] { return !log.grep(QStringLiteral("rabbit_publisher_impl: Connected")).isEmpty(); }));

    const QByteArray binary("\x0a\x00\xff\x80", 4);
    QList<quint64> tickets;
    tickets << publisher.publish_string(binary, "ab", QStringLiteral("application/octet-stream"));
    tickets << publisher.publish_string("{\"modem_id\":1}", "ab");
    tickets << publisher.publish_string("cut", QByteArray("ab\0cd", 5), QStringLiteral("text/plain"));
    tickets << publisher.publish_string("none", QByteArray(), QStringLiteral("text/plain"));
    for (int i = 0; i < tickets.size(); ++i)
        EXPECT_EQ(tickets[i], quint64(i + 1));
    ASSERT_TRUE(waitFor([&] { return confirmed.count() == 4; })) << log.raw().toStdString();
    EXPECT_EQ(failed.count(), 0);

    const QJsonArray ab = drain(QStringLiteral("rk"), 3);
    ASSERT_EQ(ab.size(), 3);
    EXPECT_EQ(peerBody(ab[0]), binary);
    EXPECT_EQ(ab[0].toObject().value(QStringLiteral("content_type")).toString(), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(ab[1].toObject().value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(ab[2].toObject().value(QStringLiteral("routing_key")).toString(), QStringLiteral("ab"));
    const QJsonArray empty = drain(QStringLiteral("empty"), 1);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0].toObject().value(QStringLiteral("routing_key")).toString(), QString());

    EXPECT_EQ(log.grep(QStringLiteral("Publishing :")).size(), 4);
    const QString url = TestBroker::instance().url().replace(QStringLiteral(":guest@"), QStringLiteral(":****@"));
    EXPECT_EQ(log.grep(QStringLiteral("rabbit_man_publisher_impl inited to path <<") + url + QStringLiteral(", exchange out, host ")
                       + vhost.name())
                  .size(),
              1);
}

TEST_F(PublisherTest, NotYetConnectedWaitsTheFullSecondThenPublishes)
{
    runPeer(vhost.name(), {peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("sink")}})});
    rabbit_publisher<rabbit_publisher_config> publisher(&log.log(), config(QString()), nullptr);
    QSignalSpy confirmed(&publisher, &rabbit_publisher_impl::confirmed);
    QElapsedTimer clock;
    clock.start();
    // The connection comes up a few milliseconds into the wait; the wait goes on.
    const quint64 ticket = publisher.publish_string("late", "sink");
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(ticket, 1u);
    ASSERT_TRUE(waitFor([&] { return confirmed.count() == 1; }));
    EXPECT_EQ(drain(QStringLiteral("sink"), 1).size(), 1);
}

TEST_F(PublisherTest, DownForTheWholeSecondReportsFailure)
{
    // "%2f" in the URL is text for the log line, not a placeholder to fill.
    rabbit_publisher<rabbit_publisher_config> publisher(
        &log.log(), config(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:1/%2f%31")), nullptr);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(publisher.publish_string("lost", "k"), 0u);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(log.grep(QStringLiteral(" Debug : Try to publish but not connected")).size(), 1);
    const QStringList failed = log.grep(QStringLiteral(" Error : rabbit_publisher_impl: cannot connect to "));
    ASSERT_FALSE(failed.isEmpty()) << log.raw().toStdString();
    EXPECT_TRUE(failed[0].contains(QStringLiteral("amqp://guest:****@127.0.0.1:1/%2f%31: ")) &&
                failed[0].endsWith(QStringLiteral("; next attempt in 30000 ms")))
        << failed[0].toStdString();
}

TEST_F(PublisherTest, APublishToAMissingExchangeFails)
{
    rabbit_publisher<rabbit_publisher_config> publisher(&log.log(), config(QStringLiteral("nowhere")), nullptr);
    QSignalSpy failed(&publisher, &rabbit_publisher_impl::failed);
    QSignalSpy confirmed(&publisher, &rabbit_publisher_impl::confirmed);
    const quint64 ticket = publisher.publish_string("x", "k");
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(waitFor([&] { return failed.count() == 1; })) << log.raw().toStdString();
    EXPECT_EQ(failed[0][0].toULongLong(), ticket);
    EXPECT_EQ(confirmed.count(), 0);
    EXPECT_EQ(log.grep(QStringLiteral("rabbit_publisher_impl: the broker closed the channel of exchange nowhere: 404 NOT_FOUND")).size(), 1)
        << log.raw().toStdString();

    // For a while after the refusal, publications fail after the one-second
    // wait instead of closing the channel again and again.
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(publisher.publish_string("y", "k"), 0u);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(log.grep(QStringLiteral("Try to publish but the broker refused the last publications")).size(), 1);
    EXPECT_EQ(log.grep(QStringLiteral(" Error ")).size(), 1) << "one Error line for one refusal\n" << log.raw().toStdString();
}

TEST_F(PublisherTest, ANackFailsThePublicationAndHoldsTheNextOneBack)
{
    // A queue that takes nothing: the broker nacks what is routed to it.
    QJsonObject declare = peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("full")}});
    declare.insert(QStringLiteral("arguments"), QJsonObject{{QStringLiteral("x-max-length"), 0},
                                                            {QStringLiteral("x-overflow"), QStringLiteral("reject-publish")}});
    runPeer(vhost.name(), {declare});
    rabbit_publisher<rabbit_publisher_config> publisher(&log.log(), config(QString()), nullptr);
    QSignalSpy failed(&publisher, &rabbit_publisher_impl::failed);
    const quint64 ticket = publisher.publish_string("x", "full");
    ASSERT_NE(ticket, 0u);
    ASSERT_TRUE(waitFor([&] { return failed.count() == 1; })) << log.raw().toStdString();
    EXPECT_EQ(failed[0][0].toULongLong(), ticket);
    EXPECT_EQ(log.grep(QStringLiteral(" Error : rabbit_publisher_impl: the broker refused a publication")).size(), 1)
        << log.raw().toStdString();

    QElapsedTimer clock;
    clock.start();
    const quint64 next = publisher.publish_string("y", "full"); // waits out the hold, then goes
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_NE(next, 0u);
}

TEST_F(PublisherTest, DeletingThePublisherDuringItsWaitIsSafe)
{
    auto* publisher = new rabbit_publisher<rabbit_publisher_config>(
        &log.log(), config(QString(), QStringLiteral("amqp://guest:guest@127.0.0.1:1/")), nullptr);
    QTimer::singleShot(300, [&] {
        delete publisher;
        publisher = nullptr;
    });
    EXPECT_EQ(publisher->publish_string("x", "k"), 0u);
    EXPECT_EQ(publisher, nullptr);
    EXPECT_TRUE(log.grep(QStringLiteral("Try to publish but not connected")).isEmpty());
}

TEST_F(PublisherTest, AmqpsChecksTheBrokersCertificateOnlyWhenAskedTo)
{
    const TestBroker& broker = TestBroker::instance();
    ASSERT_NE(broker.tlsPort(), 0) << "the test broker has no amqps listener";
    // A login of its own, whose password the log must never show.
    const QString user = QStringLiteral("tls-%1").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("never-logged-%1").arg(QCoreApplication::applicationPid());
    broker.ctl({QStringLiteral("add_user"), user, password});
    broker.ctl({QStringLiteral("set_permissions"), QStringLiteral("-p"), vhost.name(), user, QStringLiteral(".*"),
                QStringLiteral(".*"), QStringLiteral(".*")});
    const QString url = QStringLiteral("amqps://%1:%2@127.0.0.1:%3/").arg(user, password, QString::number(broker.tlsPort()));
    const QString masked = QStringLiteral("amqps://%1:****@127.0.0.1:%2/").arg(user).arg(broker.tlsPort());

    const QString client = QStringLiteral("CN=shardex-test-client");
    struct Row {
        const char* name;
        tls_settings tls;
        bool connects;
        bool certificateSeen; // the broker lists the client's certificate
    };
    const Row rows[] = {
        {"verification off", {false, {}, {}, {}}, true, false},
        {"the right CA", {true, broker.caFile(), {}, {}}, true, false},
        {"a wrong CA", {true, broker.wrongCaFile(), {}, {}}, false, false},
        {"a client certificate", {true, broker.caFile(), broker.clientCertFile(), broker.clientKeyFile()}, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogFile rowLog{4};
        rabbit_publisher_config c = config(QString(), url);
        c.tls = row.tls;
        rabbit_publisher<rabbit_publisher_config> publisher(&rowLog.log(), c, nullptr);
        publisher.set_retry_interval(200);
        if (row.connects) {
            ASSERT_TRUE(waitFor([&] { return publisher.is_connected(); })) << rowLog.raw().toStdString();
            EXPECT_TRUE(rowLog.grep(QStringLiteral(" Error ")).isEmpty()) << rowLog.raw().toStdString();
            // Connections of earlier rows may linger; only this row shows a certificate.
            QStringList subjects;
            for (const QJsonValue& r : broker.ctlJson({QStringLiteral("list_connections"), QStringLiteral("vhost"),
                                                      QStringLiteral("peer_cert_subject")})) {
                if (r.toObject().value(QStringLiteral("vhost")).toString() == vhost.name())
                    subjects << r.toObject().value(QStringLiteral("peer_cert_subject")).toString();
            }
            EXPECT_EQ(subjects.contains(client), row.certificateSeen) << subjects.join(QLatin1Char('|')).toStdString();
        } else {
            // Refused before the login, again on every attempt.
            ASSERT_TRUE(waitFor([&] { return rowLog.grep(QStringLiteral(" Error ")).size() >= 2; })) << rowLog.raw().toStdString();
            for (const QString& line : rowLog.grep(QStringLiteral(" Error "))) {
                EXPECT_TRUE(line.contains(QStringLiteral(" Error : rabbit_publisher_impl: cannot connect to ") + masked
                                          + QStringLiteral(": the broker's certificate is not accepted: ")))
                    << line.toStdString();
                EXPECT_TRUE(line.contains(QStringLiteral("issued by \"shardex-test-ca\""))
                            && line.endsWith(QStringLiteral("; next attempt in 200 ms")))
                    << line.toStdString();
            }
            EXPECT_FALSE(publisher.is_connected());
            EXPECT_TRUE(rowLog.grep(QStringLiteral("rabbit_publisher_impl: Connected")).isEmpty());
        }
        const QStringList warnings = rowLog.grep(QStringLiteral(" Warning "));
        if (row.tls.verify) {
            EXPECT_TRUE(warnings.isEmpty()) << rowLog.raw().toStdString();
        } else {
            ASSERT_EQ(warnings.size(), 1) << rowLog.raw().toStdString();
            EXPECT_TRUE(warnings[0].endsWith(QStringLiteral(
                " Warning : rabbit_publisher_impl: amqps:// without tls_verify: the broker's certificate is not checked")))
                << warnings[0].toStdString();
        }
        EXPECT_FALSE(rowLog.raw().contains(password.toUtf8()));
    }
    broker.ctl({QStringLiteral("delete_user"), user});
}

TEST_F(PublisherTest, ThePasswordOfPasswordFileLogsInAlsoAtTheFailoverNodes)
{
    // The URLs' own password is wrong and the first node is down: only the
    // file's password, put into failover_paths as well, logs in.
    const TestBroker& broker = TestBroker::instance();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString user = QStringLiteral("pwfile-") + pid;
    const QString password = QStringLiteral("p@ss:w/rd%,x y-") + pid;
    broker.ctl({QStringLiteral("add_user"), user, password});
    broker.ctl({QStringLiteral("set_permissions"), QStringLiteral("-p"), vhost.name(), user, QStringLiteral(".*"),
                QStringLiteral(".*"), QStringLiteral(".*")});
    QTemporaryDir dir;
    const auto save = [&dir](const QString& name, const QString& text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        return f.fileName();
    };
    const QString file = save(QStringLiteral("password"), password + QLatin1Char('\n'));
    RabbitConfig settings(save(QStringLiteral("shardex.ini"),
                               QStringLiteral("[publisher]\nrouting_key_prefix=s.\npath=amqp://%1:wrong@127.0.0.1:1/\n"
                                              "failover_paths=amqp://%1:wrong@127.0.0.1:%2/\npassword_file=%3\n")
                                   .arg(user, QString::number(broker.port()), file)));
    ASSERT_TRUE(settings.Load(log.log()));
    ASSERT_EQ(check_settings(settings), QStringList());
    rabbit_publisher_config c = settings.publisher;
    c.vhost = vhost.name();
    rabbit_publisher<rabbit_publisher_config> publisher(&log.log(), c, nullptr);
    EXPECT_TRUE(waitFor([&] { return publisher.is_connected(); })) << log.raw().toStdString();
    EXPECT_FALSE(log.raw().contains(password.toUtf8()) || log.raw().contains(QUrl::toPercentEncoding(password)));
    broker.ctl({QStringLiteral("delete_user"), user});
}
