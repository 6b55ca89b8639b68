// Our side: the workloads through the project's AMQP layer, on the Qt event
// loop of a single thread.
//   amqp_bench_shardex publish --port P --vhost V --count N --size S [--window W]
//   amqp_bench_shardex consume --port P --vhost V --count N --size S
#include "amqp/qamqpclient.h"
#include "shardex_consumer.h"
#include "shardex_publisher.h"
#include "workload.h"

#include <QCoreApplication>
#include <QTimer>

#include <memory>

namespace {
constexpr const char* Side = "shardex";
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bench::Workload w = bench::parseWorkload(argc, argv);
    if (w.operation != "publish" && w.operation != "consume")
        bench::fail(Side, "unknown operation " + w.operation);

    QAmqpClient client;
    client.setConnectionName(QStringLiteral("shardex bench"));
    client.setVirtualHost(QString::fromStdString(w.vhost));

    const auto finished = [&w](const bench::Elapsed& elapsed) {
        bench::printResult(Side, w, elapsed);
        QCoreApplication::exit(0);
    };
    std::unique_ptr<ShardexPublisher> publisher;
    std::unique_ptr<ShardexConsumer> consumer;
    QObject::connect(&client, &QAmqpClient::connected, &client, [&] {
        if (publisher || consumer)
            bench::fail(Side, "connected a second time");
        if (w.operation == "publish") {
            publisher = std::make_unique<ShardexPublisher>(client, w, finished);
            publisher->start();
        } else {
            consumer = std::make_unique<ShardexConsumer>(client, w, finished);
            consumer->start();
        }
    });
    const auto why = [&client] { return " (" + client.error().text.toStdString() + ")"; };
    QObject::connect(&client, &QAmqpClient::disconnected, &client,
                     [&why] { bench::fail(Side, "the connection was lost" + why()); });
    QObject::connect(&client, &QAmqpClient::connectFailed, &client,
                     [&why] { bench::fail(Side, "cannot connect" + why()); });
    QTimer::singleShot(w.timeoutSeconds * 1000, &client, [] { bench::fail(Side, "timed out"); });

    client.connectToHost(QStringLiteral("amqp://guest:guest@127.0.0.1:%1/").arg(w.port));
    return app.exec();
}
