#include "rabbit_config.h"

#include "amqp/amqp_url.h"
#include "app/logger.h"
#include "password_file.h"
#include "unknown_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

namespace {

const QString default_url = QStringLiteral("amqp://guest:guest@localhost:5672/");

rabbit_receiver_config make_default_receiver()
{
    rabbit_receiver_config c;
    c.path = default_url;
    c.queue = QStringLiteral("vd_route");
    c.vhost = QStringLiteral("/api");
    c.mode = 8;
    c.prefetch_count = 100;
    return c;
}

const char load_signature[] = "bool RabbitConfig::Load(logger&)";

// The INI reader turns an unquoted value with commas into a list; a text key
// takes the whole value back instead of losing it (a URL or a prefix may hold one).
QString read_text(const QSettings& s, const QString& key, const QString& fallback)
{
    const QVariant v = s.value(key, fallback);
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

// The file through QSettings, remembering every key asked for: those are the
// settings of shardex, and anything else in the file is reported as ignored.
class Reader {
public:
    explicit Reader(const QSettings& settings) : s(settings) {}

    QString text(const QString& key, const QString& fallback)
    {
        asked << key;
        return read_text(s, key, fallback);
    }
    int number(const QString& key, int fallback)
    {
        asked << key;
        return s.value(key, fallback).toInt();
    }
    // tls_verify, tls_ca_file, tls_cert_file and tls_key_file of one side.
    tls_settings tls(const QString& side)
    {
        tls_settings t;
        t.verify = parse_setting_bool(text(side + QStringLiteral("tls_verify"), QString()), false).value_or(false);
        t.ca_file = text(side + QStringLiteral("tls_ca_file"), QString());
        t.cert_file = text(side + QStringLiteral("tls_cert_file"), QString());
        t.key_file = text(side + QStringLiteral("tls_key_file"), QString());
        return t;
    }
    // Further broker URLs, separated by blanks or commas (a URL writes its own
    // commas and blanks percent-encoded).
    QStringList urls(const QString& key)
    {
        return text(key, QString()).split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    }
    // The password of the side's password_file, when it names one; a file
    // that gives none adds a problem.
    QString password(const QString& side, QStringList& problems)
    {
        const QString key = side + QStringLiteral("password_file");
        const QString name = text(key, QString());
        if (name.isEmpty())
            return QString();
        const password_from_file read = read_password_file(name);
        if (!read.problem.isEmpty())
            problems << key + QStringLiteral(": ") + name + QStringLiteral(": ") + read.problem;
        return read.password;
    }

    const QSettings& s;
    QStringList asked;
};

// The dump's line for a side's password_file: the file's name as written,
// never what it holds.
void dump_password_file(logger& log, const QMap<QString, QString>& file_texts, const QString& key)
{
    const QString name = file_texts.value(key);
    if (!name.isEmpty())
        log_line(log, 3) << "password_file: " << name;
}

} // namespace

std::optional<bool> parse_setting_bool(const QString& text, bool fallback)
{
    const QString word = text.trimmed().toLower();
    if (word.isEmpty())
        return fallback;
    for (const char* yes : {"true", "yes", "on", "1"})
        if (word == QLatin1String(yes))
            return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (word == QLatin1String(no))
            return false;
    return std::nullopt;
}

const rabbit_receiver_config default_receiver_config = make_default_receiver();
const rabbit_publisher_config default_publisher_config{default_url, QStringLiteral("vendi.api"),
                                                       QStringLiteral("/api"), tls_settings(), QStringList()};
const QString default_binding_exchange = QStringLiteral("vendi.api");

RabbitConfig::RabbitConfig(const QString& path) : file_path(path) {}

bool RabbitConfig::Load(logger& log)
{
    if (!QFileInfo::exists(file_path)) {
        log_line(log, 1) << load_signature << " cannot find settings file: " << file_path;
        return false;
    }
    QSettings s(file_path, QSettings::IniFormat);
    s.setIniCodec("UTF-8"); // Qt 5 reads Latin-1 otherwise, and a non-ASCII name would change
    if (s.allKeys().isEmpty()) {
        log_line(log, 1) << load_signature << " cannot load settings, will be used default";
        return false;
    }
    log_line(log, 3) << load_signature << file_path << " : loaded successfully";

    Reader r(s);
    const rabbit_receiver_config& rd = default_receiver_config;
    receiver.path = r.text(QStringLiteral("receiver/path"), rd.path);
    receiver.queue = r.text(QStringLiteral("receiver/r_que"), rd.queue);
    receiver.vhost = r.text(QStringLiteral("receiver/vhost"), rd.vhost);
    receiver.mode = r.number(QStringLiteral("receiver/mode"), rd.mode);
    receiver.prefetch_count = r.number(QStringLiteral("receiver/prefetch_count"), rd.prefetch_count);
    receiver.max_held_bytes =
        qint64(r.number(QStringLiteral("receiver/max_held_mib"), int(rd.max_held_bytes >> 20))) << 20;

    const QString exchange = r.text(QStringLiteral("receiver/bindings/exchange"), default_binding_exchange);
    const QString routekey = r.text(QStringLiteral("receiver/bindings/routekey"), QString());
    receiver.bindings.clear();
    if (!exchange.isEmpty() && !routekey.isEmpty())
        receiver.bindings.append(qMakePair(exchange, routekey));

    const rabbit_publisher_config& pd = default_publisher_config;
    publisher.path = r.text(QStringLiteral("publisher/path"), pd.path);
    publisher.exchange = r.text(QStringLiteral("publisher/exchange"), pd.exchange);
    publisher.vhost = r.text(QStringLiteral("publisher/vhost"), pd.vhost);
    routing_key_prefix = r.text(QStringLiteral("publisher/routing_key_prefix"), QString());
    shard_count = static_cast<quint32>(r.number(QStringLiteral("publisher/shard_count"), 4));
    stop_binary = parse_setting_bool(r.text(QStringLiteral("publisher/stop_binary"), QString()), false)
                      .value_or(false);
    publisher.carry_properties =
        parse_setting_bool(r.text(QStringLiteral("publisher/carry_properties"), QString()), pd.carry_properties)
            .value_or(pd.carry_properties);

    receiver.tls = r.tls(QStringLiteral("receiver/"));
    publisher.tls = r.tls(QStringLiteral("publisher/"));
    receiver.failover_paths = r.urls(QStringLiteral("receiver/failover_paths"));
    publisher.failover_paths = r.urls(QStringLiteral("publisher/failover_paths"));
    password_problems.clear();
    receiver.password = r.password(QStringLiteral("receiver/"), password_problems);
    publisher.password = r.password(QStringLiteral("publisher/"), password_problems);
    metrics_listen = r.text(QStringLiteral("metrics/listen"), QString()).trimmed();

    file_texts.clear();
    for (const QString& key : s.allKeys())
        file_texts.insert(key, read_text(s, key, QString()));

    // QSettings passes over lines without '=': the file's own lines tell them.
    QFile raw(file_path);
    ignored = raw.open(QIODevice::ReadOnly) ? unknown_settings(raw.readAll(), r.asked) : QStringList();

    Dump(log);
    for (const QString& line : ignored)
        log_line(log, 2) << line;
    return true;
}

void RabbitConfig::Dump(logger& log) const
{
    const bool bound = !receiver.bindings.isEmpty();
    log_line(log, 3) << "=======receiver:";
    log_line(log, 3) << "path: " << maskUrlPassword(receiver.path);
    dump_password_file(log, file_texts, QStringLiteral("receiver/password_file"));
    log_line(log, 3) << "queue: " << receiver.queue;
    log_line(log, 3) << "host: " << receiver.vhost;
    log_line(log, 3) << "mode: " << receiver.mode;
    log_line(log, 3) << "prefetch: " << receiver.prefetch_count;
    log_line(log, 3) << "exchange: " << (bound ? receiver.bindings.first().first : QStringLiteral("---"));
    log_line(log, 3) << "routing key: " << (bound ? receiver.bindings.first().second : QStringLiteral("---"));
    log_line(log, 3) << "=======publisher: ";
    log_line(log, 3) << "path: " << maskUrlPassword(publisher.path);
    dump_password_file(log, file_texts, QStringLiteral("publisher/password_file"));
    log_line(log, 3) << "exchange: " << publisher.exchange;
    log_line(log, 3) << "host: " << publisher.vhost;
    log_line(log, 3) << "shard_count: " << shard_count;
    log_line(log, 3) << "stop_binary: " << (stop_binary ? 1 : 0);
    log_line(log, 3) << "routing_key_prefix: " << routing_key_prefix;
}
