// The AMQP client against the test broker: each test in its own virtual host.
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "amqp/qamqpqueue.h"
#include "support/client_reports.h"
#include "support/tcp_proxy.h"
#include "support/test_broker.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AmqpClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(TestBroker::instance().available()) << "no test broker"; }

    std::unique_ptr<QAmqpClient> makeClient(const QString& url, const QString& name = QStringLiteral("test"))
    {
        auto client = std::make_unique<QAmqpClient>();
        reports.watch(*client);
        client->setConnectionName(name);
        client->setAutoReconnect(true, 300);
        client->connectToHost(url);
        client->setVirtualHost(vhost.name());
        return client;
    }
    std::unique_ptr<QAmqpClient> connected(const QString& name = QStringLiteral("test"))
    {
        auto client = makeClient(TestBroker::instance().url(), name);
        EXPECT_TRUE(waitFor([&] { return client->isConnected(); })) << reports.text();
        return client;
    }
    QJsonArray peer(const QJsonArray& ops) { return runPeer(vhost.name(), ops); }

    ClientReports reports;
    TestVhost vhost{QStringLiteral("amqp")};
};

QList<QByteArray> sampleBodies(quint32 frameMax)
{
    QByteArray big(8 << 20, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 251);
    const int chunk = int(frameMax) - 8;
    return {QByteArray(), QByteArray("x"), QByteArray(chunk, 'a'), QByteArray(3 * chunk - 5, 'b'), big,
            QByteArray("\0\xff\xfe{\"modem_id\":1}\0", 19)};
}

} // namespace

TEST_F(AmqpClientTest, HandshakeUsesTheVirtualHostAndNamesTheConnection)
{
    // The URL names another virtual host; setVirtualHost wins.
    auto client = makeClient(TestBroker::instance().url() + QStringLiteral("elsewhere"), QStringLiteral("rx side"));
    client->setHeartbeatDelay(360);
    QSignalSpy up(client.get(), &QAmqpClient::connected);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << reports.text();
    EXPECT_EQ(up.count(), 1);
    EXPECT_EQ(client->heartbeat(), 60) << "the smaller non-zero of 360 and the broker's 60";
    EXPECT_EQ(client->frameMax(), 131072u);

    const QJsonArray rows = vhost.connections();
    ASSERT_EQ(rows.size(), 1);
    const QString props = QString::fromUtf8(QJsonDocument(rows[0].toObject()).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(props.contains(QStringLiteral("rx side"))) << props.toStdString();
    EXPECT_TRUE(props.contains(QStringLiteral("shardex"))) << props.toStdString();
    EXPECT_TRUE(props.contains(QStringLiteral("consumer_cancel_notify"))) << props.toStdString();
}

TEST_F(AmqpClientTest, LoginsDecodeThePasswordAndRefusalsCarryTheBrokersReply)
{
    // A generated password with every character a URL gives a meaning to.
    const QString user = QStringLiteral("gen-%1").arg(QCoreApplication::applicationPid());
    const QString password = QStringLiteral("a/b?c#d@e%f:g");
    const TestBroker& broker = TestBroker::instance();
    broker.ctl({QStringLiteral("add_user"), user, password});
    broker.ctl({QStringLiteral("set_permissions"), QStringLiteral("-p"), vhost.name(), user, QStringLiteral(".*"),
                QStringLiteral(".*"), QStringLiteral(".*")});
    auto generated = makeClient(broker.url(user, QStringLiteral("a%2Fb%3Fc%23d%40e%25f%3Ag")));
    const bool loggedIn = waitFor([&] { return generated->isConnected(); });
    broker.ctl({QStringLiteral("delete_user"), user});
    ASSERT_TRUE(loggedIn) << reports.text();
    generated.reset();

    auto wrong = makeClient(broker.url(QStringLiteral("guest"), QStringLiteral("wrong")));
    QSignalSpy up(wrong.get(), &QAmqpClient::connected);
    ASSERT_TRUE(waitFor([&] { return reports.grep(QStringLiteral("connect failed (403)")).size() >= 2; })) << reports.text();
    EXPECT_TRUE(reports.grep(QStringLiteral("403"))[0].contains(QStringLiteral("ACCESS_REFUSED")));
    EXPECT_EQ(wrong->error().code, 403);
    EXPECT_FALSE(QString::fromStdString(reports.text()).contains(QStringLiteral("wrong"))) << "no password is reported";
    EXPECT_EQ(up.count(), 0);
    wrong.reset();

    auto client = makeClient(broker.url());
    client->setVirtualHost(QStringLiteral("no-such-vhost"));
    ASSERT_TRUE(waitFor([&] { return !reports.grep(QStringLiteral("connect failed (530)")).isEmpty(); })) << reports.text();
    client.reset();

    auto refused = makeClient(QStringLiteral("amqp://guest:guest@127.0.0.1:1/"));
    ASSERT_TRUE(waitFor([&] { return !reports.grep(QStringLiteral("cannot connect to amqp://guest:****@127.0.0.1:1/")).isEmpty(); }))
        << reports.text();
}

TEST_F(AmqpClientTest, DeclareAppliesEachFlag)
{
    auto client = connected();
    struct Row {
        const char* name;
        int options;
        bool durable, autoDelete, exclusive;
    };
    const Row rows[] = {{"plain", 0, false, false, false},
                        {"durable", QAmqpQueue::Durable, true, false, false},
                        {"autodel", QAmqpQueue::AutoDelete, false, true, false},
                        {"excl", QAmqpQueue::Exclusive, false, false, true},
                        {"nowait", QAmqpQueue::NoWait | QAmqpQueue::Durable, true, false, false}};
    for (const Row& row : rows) {
        QAmqpQueue* q = client->createQueue(QString::fromLatin1(row.name));
        QSignalSpy declared(q, &QAmqpQueue::declared);
        q->declare(row.options);
        ASSERT_TRUE(waitFor([&] { return declared.count() == 1; })) << row.name;
    }
    for (const Row& row : rows) {
        QJsonObject q;
        ASSERT_TRUE(waitFor([&] { return !(q = vhost.queue(QString::fromLatin1(row.name))).isEmpty(); }, 5000)) << row.name;
        EXPECT_EQ(q.value(QStringLiteral("durable")).toBool(), row.durable) << row.name;
        EXPECT_EQ(q.value(QStringLiteral("auto_delete")).toBool(), row.autoDelete) << row.name;
        EXPECT_EQ(q.value(QStringLiteral("exclusive")).toBool(), row.exclusive) << row.name;
    }

    // A passive declaration of a missing queue: the broker closes the channel,
    // the queue reports it and opens its channel again.
    QAmqpQueue* missing = client->createQueue(QStringLiteral("missing"));
    QSignalSpy errors(missing, &QAmqpChannel::error);
    QSignalSpy opened(missing, &QAmqpChannel::opened);
    missing->declare(QAmqpQueue::Passive);
    ASSERT_TRUE(waitFor([&] { return errors.count() == 1 && opened.count() == 2; })) << reports.text();
    EXPECT_EQ(errors[0][0].toInt(), 404);
    EXPECT_TRUE(errors[0][1].toString().startsWith(QStringLiteral("NOT_FOUND"))) << errors[0][1].toString().toStdString();
    EXPECT_TRUE(client->isConnected());
}

TEST_F(AmqpClientTest, BodiesTravelByteForByteBothWays)
{
    auto client = connected();
    const QList<QByteArray> bodies = sampleBodies(client->frameMax());

    // In: published by the independent client, consumed here.
    QAmqpQueue* queue = client->createQueue(QStringLiteral("in"));
    queue->declare(0);
    QList<QAmqpMessage> got;
    QObject::connect(queue, &QAmqpQueue::messageReceived, [&] { got.append(queue->dequeue()); });
    queue->consume(0);
    ASSERT_TRUE(waitFor([&] { return queue->isConsuming(); }));
    QJsonObject headers;
    headers.insert(QStringLiteral("h"), QStringLiteral("v"));
    QJsonObject publish = peerPublish(QString(), QStringLiteral("in"), bodies);
    publish.insert(QStringLiteral("content_type"), QStringLiteral("application/x-test"));
    publish.insert(QStringLiteral("headers"), headers);
    peer({publish});
    ASSERT_TRUE(waitFor([&] { return got.size() == bodies.size(); }, 30000)) << got.size();
    for (int i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(got[i].payload(), bodies[i]) << "body " << i;
        EXPECT_EQ(got[i].deliveryTag(), i + 1);
        EXPECT_EQ(got[i].routingKey(), QStringLiteral("in"));
        EXPECT_EQ(got[i].property(QAmqpMessage::ContentType).toString(), QStringLiteral("application/x-test"));
        EXPECT_EQ(got[i].property(QAmqpMessage::Headers).value<QAmqpTable>().value(QStringLiteral("h")).toString(),
                  QStringLiteral("v"));
    }
    EXPECT_TRUE(queue->ack(got.last().deliveryTag(), true));
    EXPECT_TRUE(waitFor([&] { return vhost.queue(QStringLiteral("in")).value(QStringLiteral("messages_unacknowledged")).toInt() == 0; }));

    // Out: published here with confirms, read back by the independent client.
    peer({peerOp(QStringLiteral("declare_queue"), {{QStringLiteral("queue"), QStringLiteral("out")}})});
    QAmqpExchange* exchange = client->createExchange(QString());
    exchange->enableConfirms();
    QSignalSpy confirmed(exchange, &QAmqpExchange::confirmed);
    QList<quint64> ids;
    QAmqpMessage::PropertyHash props;
    QAmqpTable h;
    h.insert(QStringLiteral("n"), 7);
    props.insert(QAmqpMessage::Headers, QVariant::fromValue(h));
    for (const QByteArray& body : bodies)
        ids.append(exchange->publish(body, QStringLiteral("out"), QStringLiteral("text/plain"), props));
    ASSERT_TRUE(waitFor([&] { return confirmed.count() == bodies.size(); }, 30000));
    for (int i = 0; i < ids.size(); ++i)
        EXPECT_EQ(confirmed[i][0].toULongLong(), ids[i]);
    const QJsonArray back = peer({peerOp(QStringLiteral("wait_get"), {{QStringLiteral("queue"), QStringLiteral("out")},
                                                                      {QStringLiteral("count"), bodies.size()}})})[0]
                                .toArray();
    ASSERT_EQ(back.size(), bodies.size());
    for (int i = 0; i < bodies.size(); ++i) {
        const QJsonObject m = back[i].toObject();
        EXPECT_EQ(peerBody(m), bodies[i]) << i;
        EXPECT_EQ(m.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(m.value(QStringLiteral("headers")).toObject().value(QStringLiteral("n")).toInt(), 7);
    }
}

TEST_F(AmqpClientTest, QosBoundsUnacknowledgedDeliveries)
{
    auto client = connected();
    QAmqpQueue* queue = client->createQueue(QStringLiteral("q"));
    queue->declare(0);
    QSignalSpy qosOk(queue, &QAmqpChannel::qosDefined);
    queue->qos(2, 0);
    QList<QAmqpMessage> got;
    QObject::connect(queue, &QAmqpQueue::messageReceived, [&] { got.append(queue->dequeue()); });
    queue->consume(QAmqpQueue::coNoLocal);
    ASSERT_TRUE(waitFor([&] { return queue->isConsuming() && qosOk.count() == 1; }));
    peer({peerPublish(QString(), QStringLiteral("q"), {"1", "2", "3", "4", "5"})});
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    spin(300);
    EXPECT_EQ(got.size(), 2) << "the window is full";
    queue->ack(got.last().deliveryTag(), true);
    ASSERT_TRUE(waitFor([&] { return got.size() == 4; }));
    queue->reject(got[2].deliveryTag(), true);   // requeued: comes back
    queue->nack(got[3].deliveryTag(), false, false); // dropped
    ASSERT_TRUE(waitFor([&] { return got.size() == 6; }));
    EXPECT_TRUE(got[5].isRedelivered() || got[4].isRedelivered());
}

TEST_F(AmqpClientTest, PublishToAMissingExchangeFailsAndTheChannelRecovers)
{
    auto client = connected();
    QAmqpExchange* exchange = client->createExchange(QStringLiteral("later"));
    exchange->enableConfirms();
    QSignalSpy failed(exchange, &QAmqpExchange::failed);
    QSignalSpy confirmed(exchange, &QAmqpExchange::confirmed);
    QSignalSpy errors(exchange, &QAmqpChannel::error);
    QSignalSpy opened(exchange, &QAmqpChannel::opened);
    ASSERT_TRUE(waitFor([&] { return exchange->isOpen(); }));
    const quint64 id = exchange->publish("lost", QStringLiteral("k"), QStringLiteral("text/plain"));
    ASSERT_TRUE(waitFor([&] { return failed.count() == 1 && opened.count() == 2; })) << reports.text();
    EXPECT_EQ(failed[0][0].toULongLong(), id);
    EXPECT_EQ(errors[0][0].toInt(), 404);
    EXPECT_EQ(exchange->unconfirmedCount(), 0);

    QSignalSpy declared(exchange, &QAmqpExchange::declared);
    exchange->declare(QStringLiteral("fanout"));
    ASSERT_TRUE(waitFor([&] { return declared.count() == 1; }));
    EXPECT_TRUE(TestBroker::instance()
                    .ctl({QStringLiteral("list_exchanges"), QStringLiteral("-p"), vhost.name(), QStringLiteral("name"),
                          QStringLiteral("type")})
                    .contains(QStringLiteral("later\tfanout")));
    const quint64 next = exchange->publish("kept", QStringLiteral("k"), QStringLiteral("text/plain"));
    ASSERT_TRUE(waitFor([&] { return confirmed.count() == 1; })) << reports.text();
    EXPECT_EQ(confirmed[0][0].toULongLong(), next);
    EXPECT_EQ(failed.count(), 1);
}

TEST_F(AmqpClientTest, ClosedConnectionIsReestablishedAndObjectsMadeAfreshReplaceTheOld)
{
    auto client = connected();
    QPointer<QAmqpQueue> current;
    QList<QAmqpMessage> got;
    int setups = 0;
    auto setup = [&] {
        QAmqpQueue* q = client->createQueue(QStringLiteral("work"));
        current = q;
        QObject::connect(q, &QAmqpQueue::messageReceived, [&, q] { got.append(q->dequeue()); });
        q->declare(0); // not auto-delete: the message must outlive the connection
        q->consume(0);
        ++setups;
    };
    QObject::connect(client.get(), &QAmqpClient::connected, setup);
    setup();
    QSignalSpy down(client.get(), &QAmqpClient::disconnected);
    QSignalSpy up(client.get(), &QAmqpClient::connected);
    ASSERT_TRUE(waitFor([&] { return current->isConsuming(); }));
    peer({peerPublish(QString(), QStringLiteral("work"), {"a"})});
    ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
    const QPointer<QAmqpQueue> old = current;
    const qlonglong staleTag = got[0].deliveryTag();

    ASSERT_EQ(vhost.closeConnections(), 1);
    ASSERT_TRUE(waitFor([&] { return down.count() == 1; }));
    EXPECT_FALSE(old->ack(staleTag, false)) << "no ack on a channel that is gone";
    EXPECT_EQ(reports.grep(QStringLiteral("320 CONNECTION_FORCED")).size(), 1) << reports.text();
    ASSERT_TRUE(waitFor([&] { return up.count() == 1 && current && current->isConsuming(); }, 10000));
    EXPECT_EQ(setups, 2);
    EXPECT_TRUE(waitFor([&] { return old.isNull(); })) << "the object of the lost connection was replaced";
    EXPECT_EQ(down.count(), 1);
    // The unacknowledged message comes again on the new channel, redelivered.
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_TRUE(got[1].isRedelivered());
    EXPECT_EQ(got[1].payload(), QByteArray("a"));
    EXPECT_EQ(got[1].deliveryTag(), 1);
}

TEST_F(AmqpClientTest, SilentPeerIsDroppedWithinTwoHeartbeats)
{
    TcpProxy proxy(TestBroker::instance().port());
    auto client = makeClient(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(proxy.port()));
    client->setHeartbeatDelay(1);
    client->setAutoReconnect(true, 60000);
    QSignalSpy down(client.get(), &QAmqpClient::disconnected);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << reports.text();
    EXPECT_EQ(client->heartbeat(), 1);
    spin(2500); // heartbeats keep an idle connection alive
    ASSERT_TRUE(client->isConnected());
    proxy.setSilent(true);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(waitFor([&] { return down.count() == 1; }, 5000));
    EXPECT_LE(t.elapsed(), 2600);
    EXPECT_EQ(reports.grep(QStringLiteral("no data from the broker")).size(), 1) << reports.text();
}

TEST_F(AmqpClientTest, DeletedQueueCancelsTheConsumer)
{
    auto client = connected();
    QAmqpQueue* queue = client->createQueue(QStringLiteral("doomed"));
    queue->declare(0);
    queue->consume(0);
    ASSERT_TRUE(waitFor([&] { return queue->isConsuming(); }));
    QSignalSpy cancelled(queue, &QAmqpQueue::consumerCancelled);
    peer({peerOp(QStringLiteral("delete_queue"), {{QStringLiteral("queue"), QStringLiteral("doomed")}})});
    ASSERT_TRUE(waitFor([&] { return cancelled.count() == 1; })) << reports.text();
    EXPECT_FALSE(queue->isConsuming());
    EXPECT_TRUE(queue->isOpen());
}

TEST_F(AmqpClientTest, OutputThatDoesNotDrainEndsTheConnection)
{
    // Over TLS the socket counts only what is not yet encrypted: the
    // ciphertext waiting for the network has to count as well.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "amqps" : "amqp");
        const TestBroker& broker = TestBroker::instance();
        TcpProxy proxy(tls ? broker.tlsPort() : broker.port());
        auto client = makeClient(QStringLiteral("%1://guest:guest@127.0.0.1:%2/")
                                     .arg(tls ? QStringLiteral("amqps") : QStringLiteral("amqp"))
                                     .arg(proxy.port()));
        QObject::connect(client.get(), &QAmqpClient::sslErrors, client.get(), &QAmqpClient::ignoreSslErrors,
                         Qt::DirectConnection);
        // The timer starts with the first publication the kernel cannot take;
        // a loaded machine may take half a second over publishing and the
        // spin below, and the check must come before the timer ends.
        client->setWriteTimeout(2000);
        client->setAutoReconnect(true, 60000);
        QSignalSpy down(client.get(), &QAmqpClient::disconnected);
        ASSERT_TRUE(waitFor([&] { return client->isConnected(); })) << reports.text();
        QAmqpExchange* exchange = client->createExchange(QString());
        ASSERT_TRUE(waitFor([&] { return exchange->isOpen(); }));
        proxy.setStalled(true);
        const QByteArray mib(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) // more than the socket buffers on both sides hold
            exchange->publish(mib, QStringLiteral("nowhere"), QString());
        spin(200);
        EXPECT_GT(client->bytesToWrite(), 8 << 20) << "what waits for the network";
        ASSERT_TRUE(waitFor([&] { return down.count() == 1; }, 15000)) << reports.text();
    }
    EXPECT_EQ(reports.grep(QStringLiteral("the broker took no data for 2000 ms")).size(), 2) << reports.text();
}

TEST_F(AmqpClientTest, TlsWorksWhenTheCertificateErrorsAreIgnored)
{
    const quint16 port = TestBroker::instance().tlsPort();
    ASSERT_NE(port, 0) << "the test broker has no amqps listener";
    const QString url = QStringLiteral("amqps://guest:guest@127.0.0.1:%1/").arg(port);

    // The certificate is self-signed: without ignoring that, no connection.
    auto strict = makeClient(url, QStringLiteral("strict"));
    ASSERT_TRUE(waitFor([&] { return !reports.grep(QStringLiteral("connect failed (1000): cannot connect to amqps://")).isEmpty(); }))
        << reports.text();
    EXPECT_FALSE(strict->isConnected());
    strict.reset();

    auto tolerant = std::make_unique<QAmqpClient>();
    QObject::connect(tolerant.get(), &QAmqpClient::sslErrors, tolerant.get(), &QAmqpClient::ignoreSslErrors,
                     Qt::DirectConnection);
    reports.watch(*tolerant);
    tolerant->connectToHost(url);
    tolerant->setVirtualHost(vhost.name());
    ASSERT_TRUE(waitFor([&] { return tolerant->isConnected(); })) << reports.text();
    QAmqpExchange* exchange = tolerant->createExchange(QString());
    exchange->enableConfirms();
    QSignalSpy confirmed(exchange, &QAmqpExchange::confirmed);
    exchange->publish("over tls", QStringLiteral("nowhere"), QStringLiteral("text/plain"));
    EXPECT_TRUE(waitFor([&] { return confirmed.count() == 1; }));
}

TEST_F(AmqpClientTest, SeveralNodesAreTriedInTurnAndOnlyAFailedRoundWaits)
{
    // Two "nodes" where nothing listens around the test broker: each failed
    // attempt goes on to the next at once, a loss to the node after the lost one.
    QTcpServer probe1, probe2; // two distinct ports, closed again: refused
    probe1.listen(QHostAddress::LocalHost);
    probe2.listen(QHostAddress::LocalHost);
    const QString dead1 = QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(probe1.serverPort());
    const QString dead2 = QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(probe2.serverPort());
    probe1.close();
    probe2.close();
    const QString live = TestBroker::instance().url();
    QAmqpClient client;
    QStringList attempts;
    QList<int> delays;
    QObject::connect(&client, &QAmqpClient::attemptStarted, [&] { attempts << client.url(); });
    QObject::connect(&client, &QAmqpClient::connectFailed, [&] { delays << client.nextAttemptIn(); });
    QObject::connect(&client, &QAmqpClient::disconnected, [&] { delays << client.nextAttemptIn(); });
    client.setAutoReconnect(true, 700);
    client.connectToHosts({dead1, live, dead2});
    client.setVirtualHost(vhost.name());
    ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));
    EXPECT_EQ(attempts, QStringList({dead1, live}));
    EXPECT_EQ(delays, QList<int>({0}));

    // Lost: dead2 and dead1 at once, then (the round over) the wait, then on.
    attempts.clear();
    delays.clear();
    ASSERT_EQ(vhost.closeConnections(), 1);
    ASSERT_TRUE(waitFor([&] { return attempts.size() == 2 && delays.size() == 3; }));
    EXPECT_EQ(attempts, QStringList({dead2, dead1}));
    EXPECT_EQ(delays, QList<int>({0, 0, 700}));
    ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));
    EXPECT_EQ(attempts, QStringList({dead2, dead1, live}));
}
