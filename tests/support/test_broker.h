#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The private RabbitMQ that ctest started for this run (tests/broker/broker.sh),
// found through SHARDEX_TEST_BROKER_DIR.
class TestBroker {
public:
    static const TestBroker& instance();
    // Another broker started by broker.sh, in that directory (a node of the test cluster).
    explicit TestBroker(const QString& dir);

    bool available() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // The amqps listener. Its certificate (for 127.0.0.1 and localhost) is
    // signed by the test CA; it checks a client certificate when one is shown.
    quint16 tlsPort() const { return m_tlsPort; }
    // PEM files: the test CA; a client certificate it signed (CN
    // shardex-test-client) and its key; an unrelated CA, which signed neither.
    QString caFile() const { return tlsFile(QStringLiteral("ca.pem")); }
    QString clientCertFile() const { return tlsFile(QStringLiteral("client.pem")); }
    QString clientKeyFile() const { return tlsFile(QStringLiteral("client-key.pem")); }
    QString wrongCaFile() const { return tlsFile(QStringLiteral("wrong-ca.pem")); }
    QString dir() const { return m_dir; }
    // amqp://user:password@127.0.0.1:port/
    QString url(const QString& user = QStringLiteral("guest"), const QString& password = QStringLiteral("guest")) const;

    // Runs rabbitmqctl against the broker; the output, or an empty string and ok false.
    QString ctl(const QStringList& args, bool* ok = nullptr) const;
    QJsonArray ctlJson(const QStringList& args) const;

private:
    QString tlsFile(const QString& name) const { return m_dir + QStringLiteral("/tls/") + name; }
    QString m_dir;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
};

// A virtual host of its own for one test, deleted when the test ends.
class TestVhost {
public:
    explicit TestVhost(const QString& label);
    ~TestVhost();
    TestVhost(const TestVhost&) = delete;
    TestVhost& operator=(const TestVhost&) = delete;

    QString name() const { return m_name; }
    // The queue's row of list_queues (name, durable, auto_delete, exclusive,
    // messages_ready, messages_unacknowledged, consumers), empty if there is none.
    QJsonObject queue(const QString& queueName) const;
    // The rows of list_connections (name, client_properties, ...) of this vhost.
    QJsonArray connections() const;
    // Closes every connection of this vhost; how many there were.
    int closeConnections(const QString& reason = QStringLiteral("closed by the test")) const;
    // Closes the connections of this vhost whose connection_name contains the fragment; how many.
    int closeConnectionsNamed(const QString& fragment) const;

private:
    QString m_name;
};

// One op for runPeer: {"op": name, fields...}.
QJsonObject peerOp(const QString& name, std::initializer_list<QPair<QString, QJsonValue>> fields = {});

// The op that publishes bodies to an exchange under a routing key.
QJsonObject peerPublish(const QString& exchange, const QString& key, const QList<QByteArray>& bodies);
// The body of one message that a get or wait_get op returned.
QByteArray peerBody(const QJsonValue& message);

// Runs ops through an independent AMQP client (python3-pika, tests/support/amqp_peer.py)
// in the given vhost and returns one result per op. See the script for the ops.
QJsonArray runPeer(const QString& vhost, const QJsonArray& ops);
