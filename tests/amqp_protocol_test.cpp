// Broken peers. A real broker never sends malformed frames, so these tests
// use a scripted fake broker on a real loopback socket: it does the handshake,
// opens the channels the client asks for, then sends the bytes under test and
// records what the client answers.
#include "amqp/amqp_codec.h"
#include "amqp/frame_reader.h"
#include "amqp/qamqpclient.h"
#include "amqp/qamqpexchange.h"
#include "amqp/qamqpqueue.h"
#include "support/client_reports.h"
#include "support/wait.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace amqp;

namespace {

QByteArray frame(quint8 type, quint16 channel, const QByteArray& payload, quint8 end = 0xCE)
{
    char header[7];
    header[0] = char(type);
    qToBigEndian<quint16>(channel, header + 1);
    qToBigEndian<quint32>(quint32(payload.size()), header + 3);
    return QByteArray(header, 7) + payload + char(end);
}

QByteArray method(quint16 channel, const char* hexPayload) { return frame(1, channel, QByteArray::fromHex(hexPayload)); }

class ScriptedBroker : public QObject {
public:
    ScriptedBroker()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                socket = s;
                reader.reset();
                reader.setFrameMax(1 << 20);
                gotHeader = false;
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
    }
    QString url() const { return QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(server.serverPort()); }
    void send(const QByteArray& bytes)
    {
        socket->write(bytes);
        socket->flush();
    }

    QTcpServer server;
    QTcpSocket* socket = nullptr;
    FrameReader reader;
    AmqpCodec codec;
    bool gotHeader = false;
    bool silent = false; // accept, then never answer
    int connections = 0;
    int channelsOpen = 0;
    QList<quint16> closeCodes; // connection.close reply codes the client sent
    QList<quint32> received;   // every method the client sent, in order

private:
    void read(QTcpSocket* s)
    {
        QByteArray data = s->readAll();
        if (silent)
            return;
        if (!gotHeader) {
            if (!data.startsWith(QByteArray("AMQP\x00\x00\x09\x01", 8)))
                return;
            gotHeader = true;
            data.remove(0, 8);
            // connection.start: 0-9, no server properties, PLAIN, en_US
            s->write(method(0, "000a000a000900000000000000055" "04c41494e00000005656e5f5553"));
        }
        reader.append(data.constData(), data.size());
        FrameView f;
        QString error;
        while (reader.next(f, &error) == FrameReader::Frame) {
            Method m;
            if (f.type != 1 || !codec.decodeMethod(f.payload, f.size, m, &error))
                continue;
            received.append(m.id);
            switch (m.id) {
            case ConnectionStartOk: s->write(method(0, "000a001e000a000010000000")); break; // tune: 10 channels, 4096, no heartbeat
            case ConnectionOpen: s->write(method(0, "000a002900")); break;
            case ChannelOpen:
                s->write(method(f.channel, "0014000b00000000"));
                ++channelsOpen;
                break;
            case ConnectionClose:
                closeCodes.append(m.replyCode);
                s->write(method(0, "000a0033"));
                break;
            default: break;
            }
        }
        s->flush();
    }
};

class AmqpProtocolTest : public ::testing::Test {
protected:
    void connectClient()
    {
        reports.watch(client);
        client.setAutoReconnect(true, 100);
        client.connectToHost(broker.url());
        queue = client.createQueue(QStringLiteral("q"));
        ASSERT_TRUE(waitFor([&] { return client.isConnected() && queue->isOpen(); })) << reports.text();
    }

    ScriptedBroker broker;
    ClientReports reports;
    QAmqpClient client;
    QAmqpQueue* queue = nullptr;
};

} // namespace

TEST_F(AmqpProtocolTest, BrokenFramesCloseTheConnectionWithTheRightCodeAndReconnect)
{
    // basic.deliver on channel 1: consumer tag "c", tag 1, not redelivered, exchange "", key "k"
    const QByteArray deliver = method(1, "003c003c016300000000000000010000016b");
    const QByteArray header3 = frame(2, 1, QByteArray::fromHex("003c00000000000000000003") + QByteArray("\x00\x00", 2));
    struct Row {
        const char* what;
        QByteArray bytes;
        quint16 code;
    };
    const Row rows[] = {
        {"unknown frame type", frame(5, 0, "x"), 501},
        {"frame over frame_max", frame(3, 1, QByteArray(5000, 'x')), 501},
        {"bad end octet", frame(8, 0, "", 0x00), 501},
        {"heartbeat on a channel", frame(8, 1, ""), 501},
        {"frame for a channel not open", method(7, "0014000b00000000"), 505},
        {"header without a content method", header3, 505},
        {"body without a header", deliver + frame(3, 1, "abc"), 505},
        {"body longer than announced", deliver + header3 + frame(3, 1, "abcd"), 501},
        {"method in the middle of a message", deliver + method(1, "003c0050000000000000000100"), 505},
        {"undecodable method", method(1, "003c003c01"), 502},
        {"content frame on channel 0", frame(3, 0, "abc"), 505},
        {"channel.close-ok nobody asked for", method(1, "00140029"), 505},
    };
    connectClient();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int connections = broker.connections;
        const int closes = broker.closeCodes.size();
        broker.send(row.bytes);
        ASSERT_TRUE(waitFor([&] { return broker.closeCodes.size() == closes + 1; }, 5000)) << reports.text();
        EXPECT_EQ(broker.closeCodes.last(), row.code);
        // close-ok came back: the client drops the socket and tries again on schedule
        ASSERT_TRUE(waitFor([&] { return broker.connections == connections + 1 && client.isConnected() && queue->isOpen(); },
                            5000));
    }
    EXPECT_EQ(reports.grep(QStringLiteral("disconnected (1002): closed the connection after a protocol error: ")).size(),
              int(sizeof rows / sizeof rows[0]));
}

TEST_F(AmqpProtocolTest, ABrokerThatNeverAnswersTimesOutAndIsTriedAgain)
{
    broker.silent = true;
    reports.watch(client);
    client.setAutoReconnect(true, 100);
    client.setWriteTimeout(300);
    client.connectToHost(broker.url());
    ASSERT_TRUE(waitFor([&] { return broker.connections >= 2; }, 5000));
    EXPECT_FALSE(client.isConnected());
    EXPECT_GE(reports.grep(QStringLiteral("no answer from amqp://guest:****@127.0.0.1")).size(), 1) << reports.text();
}

TEST_F(AmqpProtocolTest, FlowOffHoldsPublicationsBackUntilFlowIsOnAgain)
{
    // RabbitMQ no longer sends channel.flow; another broker may.
    connectClient();
    QAmqpExchange* exchange = client.createExchange(QStringLiteral("x"));
    ASSERT_TRUE(waitFor([&] { return exchange->isOpen(); }));
    const quint16 channel = quint16(exchange->channelNumber());
    QSignalSpy flow(exchange, &QAmqpChannel::flowChanged);
    broker.send(method(channel, "0014001400")); // channel.flow, active=false
    ASSERT_TRUE(waitFor([&] { return broker.received.contains(ChannelFlowOk); })) << reports.text();
    EXPECT_FALSE(exchange->isFlowActive());

    exchange->publish("held", QStringLiteral("k"), QStringLiteral("text/plain"));
    spin(300);
    EXPECT_FALSE(broker.received.contains(BasicPublish)) << "published while the broker had turned flow off";

    broker.send(method(channel, "0014001401")); // active=true
    EXPECT_TRUE(waitFor([&] { return broker.received.contains(BasicPublish); })) << reports.text();
    EXPECT_EQ(broker.received.count(ChannelFlowOk), 2);
    EXPECT_EQ(flow.count(), 2);
}

TEST_F(AmqpProtocolTest, ABlockedConnectionWhoseBrokerFallsSilentIsDropped)
{
    // The broker goes on sending heartbeats to a connection it blocked, so
    // silence still means it is gone.
    client.setHeartbeatDelay(1);
    connectClient();
    QSignalSpy down(&client, &QAmqpClient::disconnected);
    broker.silent = true;
    broker.send(method(0, "000a003c0d6c6f77206f6e206d656d6f7279")); // connection.blocked "low on memory"
    ASSERT_TRUE(waitFor([&] { return client.isBlocked(); }, 1000));
    ASSERT_TRUE(waitFor([&] { return down.count() == 1; }, 5000)) << reports.text();
    EXPECT_EQ(client.error().code, QAmqpError::Timeout) << client.error().text.toStdString();
}

TEST_F(AmqpProtocolTest, ACloseRightBeforeTheEndOfTheStreamKeepsTheBrokersReason)
{
    // The socket reads straight from the kernel and learns of the end only by
    // a failed read, in the same turn as the frames before it: connection.close
    // must be handled first, so that its reason is what the client reports.
    // The client reads 64 KiB at a time; heartbeats fill the first read up to
    // the last byte of connection.close, and the next read finds the end.
    connectClient();
    QSignalSpy down(&client, &QAmqpClient::disconnected);
    const QByteArray reason("CONNECTION_FORCED - broker forced connection closure.");
    const QByteArray close = frame(1, 0, QByteArray::fromHex("000a00320140") + char(reason.size()) + reason
                                             + QByteArray::fromHex("00000000"));
    const QByteArray heartbeat = frame(8, 0, QByteArray());
    ASSERT_EQ((65536 - close.size()) % heartbeat.size(), 0);
    broker.send(heartbeat.repeated((65536 - close.size()) / heartbeat.size()) + close);
    broker.socket->disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return down.count() == 1; }, 5000)) << reports.text();
    EXPECT_EQ(client.error().code, 320) << client.error().text.toStdString();
    EXPECT_TRUE(client.error().text.endsWith(QString::fromLatin1(reason))) << client.error().text.toStdString();
}

// basic.return names no publish: the exchange finds it among the mandatory
// publishes under that routing key with that body, above every one the broker
// has confirmed or returned before (the broker returns a publish before it
// confirms it or any later one). Such a publish fails, whatever its confirm.
TEST_F(AmqpProtocolTest, AReturnedPublishFailsAndTheReturnNamesTheRightOne)
{
    connectClient();
    QAmqpExchange* exchange = client.createExchange(QStringLiteral("x"));
    exchange->enableConfirms();
    ASSERT_TRUE(waitFor([&] { return exchange->isOpen(); }));
    const quint16 channel = quint16(exchange->channelNumber());
    QList<quint64> confirmed, failed, returned;
    QObject::connect(exchange, &QAmqpExchange::confirmed, [&](quint64 id) { confirmed.append(id); });
    QObject::connect(exchange, &QAmqpExchange::failed, [&](quint64 id) { failed.append(id); });
    QObject::connect(exchange, &QAmqpExchange::returned, [&](quint64 id, int code) {
        returned.append(id);
        EXPECT_EQ(code, 312);
    });
    const quint64 a = exchange->publish("a", "k", "text/plain", QAmqpExchange::poMandatory);
    const quint64 b = exchange->publish("b", "k", "text/plain", QAmqpExchange::poMandatory);
    const quint64 c = exchange->publish("a", "k", "text/plain", QAmqpExchange::poMandatory);
    ASSERT_TRUE(waitFor([&] { return broker.received.count(BasicPublish) == 3; })) << reports.text();

    const auto giveBack = [&](const QByteArray& body) {
        // basic.return 312 NO_ROUTE, exchange x, key k; a header without properties; the body.
        broker.send(method(channel, "003c00320138084e4f5f524f5554450178016b")
                    + frame(2, channel, QByteArray::fromHex("003c0000") + QByteArray(7, '\0') + char(body.size()) + QByteArray(2, '\0'))
                    + frame(3, channel, body));
    };
    const auto ack = [&](int tag) { broker.send(method(channel, QByteArray("003c0050" + QByteArray::number(tag, 16).rightJustified(16, '0') + "00").constData())); };
    giveBack("b"); // a is still unconfirmed, but its body differs
    ack(2);
    giveBack("a"); // a's body, but a is below b, which the broker settled: it is c
    ack(3);
    ack(1);
    ASSERT_TRUE(waitFor([&] { return confirmed.size() + failed.size() == 3; })) << reports.text();
    EXPECT_EQ(returned, (QList<quint64>{b, c}));
    EXPECT_EQ(failed, (QList<quint64>{b, c}));
    EXPECT_EQ(confirmed, (QList<quint64>{a}));
}
