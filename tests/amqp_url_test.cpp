#include "amqp/amqp_url.h"

#include <gtest/gtest.h>

TEST(AmqpUrlParse, ReadsEveryPartAndItsDefault)
{
    struct Row {
        const char* url;
        bool tls;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* vhost;
    };
    const Row rows[] = {
        {"amqp://guest:guest@localhost:5672/", false, "localhost", 5672, "guest", "guest", ""},
        {"amqp://h", false, "h", 5672, "guest", "guest", "/"},
        {"amqps://h", true, "h", 5671, "guest", "guest", "/"},
        {"AMQP://u@h:1/v", false, "h", 1, "u", "guest", "v"},
        {"amqp://us%40r:p%3Aw%2Fd@h/%2Fapi", false, "h", 5672, "us@r", "p:w/d", "/api"},
        {"amqp://u:p@[::1]:5673/x?heartbeat=5", false, "::1", 5673, "u", "p", "x"},
        {"amqp://u:p@a@h/", false, "h", 5672, "u", "p@a", ""},
        {"amqp://u:%C3%A9%2f%3F%23%25@h/v%40x#f", false, "h", 5672, "u", "\xC3\xA9/?#%", "v@x"},
        {"amqps://u%2Fx@h/v", true, "h", 5671, "u/x", "guest", "v"},
        {"amqp://:p@h", false, "h", 5672, "", "p", "/"},
        {"amqp://@h:5673", false, "h", 5673, "guest", "guest", "/"},
    };
    // Another password, written as a URL must escape it, changes nothing else.
    const QString other = QStringLiteral("n3w:p@ss/?#%\u00e9 x");
    for (const Row& r : rows) {
        const QString text = QString::fromUtf8(r.url);
        SCOPED_TRACE(r.url);
        for (const bool replaced : {false, true}) {
            const AmqpUrl url = AmqpUrl::parse(replaced ? AmqpUrl::withPassword(text, other) : text);
            SCOPED_TRACE(replaced ? "with another password" : "as written");
            ASSERT_TRUE(url.valid) << url.error.toStdString();
            EXPECT_EQ(url.tls, r.tls);
            EXPECT_EQ(url.host, QString::fromLatin1(r.host));
            EXPECT_EQ(url.port, r.port);
            EXPECT_EQ(url.user, QString::fromUtf8(r.user));
            EXPECT_EQ(url.password, replaced ? other : QString::fromUtf8(r.password));
            EXPECT_EQ(url.vhost, QString::fromLatin1(r.vhost));
        }
    }
}

TEST(AmqpUrlParse, RefusesWhatItCannotUseWithoutQuotingIt)
{
    const QString port = QStringLiteral("the port is not a number from 1 to 65535");
    const QString at = QStringLiteral("an '@' follows the host: write '/', '?' and '#' in the user name or password"
                                      " as %2F, %3F and %23 (and '@' in the virtual host as %40)");
    const QString escape = QStringLiteral(" holds a '%' that is not followed by two hex digits (write '%' as %25)");
    const struct {
        const char* url;
        QString error;
    } rows[] = {
        {"http://h/", QStringLiteral("the URL does not begin with amqp:// or amqps://")},
        {"", QStringLiteral("the URL does not begin with amqp:// or amqps://")},
        {"amqp://h:0/", port},
        {"amqp://h:99999/", port},
        {"amqp://h:x/", port},
        {"amqp://h:+5/", port},
        {"amqp://[::1/", QStringLiteral("unterminated IPv6 address")},
        // A generated password holding '/', '?' or '#' must not become host and port.
        {"amqp://svc:ab/cd@host/", at},
        {"amqp://u:pa?ss@h", at},
        {"amqp://u:pa#ss@h", at},
        {"amqp://h/v@x", at},
        {"amqp://u:p@a/b@h/", at}, // password "p@a/b" or host "a"? Neither is guessed.
        {"amqp://u:pw%2@h/", "the password" + escape},
        {"amqp://u:pw%zz@h/", "the password" + escape},
        {"amqp://u%g1:pw@h/", "the user name" + escape},
        {"amqp://u:pw%FF@h/", QStringLiteral("the password is not UTF-8 once its percent escapes are decoded")},
    };
    for (const auto& row : rows) {
        const AmqpUrl url = AmqpUrl::parse(QString::fromLatin1(row.url));
        EXPECT_FALSE(url.valid) << row.url;
        EXPECT_EQ(url.error, row.error) << row.url;
        // Nothing of it is taken for a password to replace.
        EXPECT_EQ(AmqpUrl::withPassword(QString::fromLatin1(row.url), QStringLiteral("x")), QString::fromLatin1(row.url))
            << row.url;
    }
}

TEST(AmqpUrlMask, HidesThePasswordAndKeepsTheRest)
{
    const char* const rows[][2] = {
        {"amqp://guest:guest@localhost:5672/", "amqp://guest:****@localhost:5672/"},
        {"amqps://u:s3cr%2Ft@host/vh", "amqps://u:****@host/vh"},
        {"amqp://u:p@a@h/", "amqp://u:****@h/"},
        {"amqp://u:p@[::1]:5673/x", "amqp://u:****@[::1]:5673/x"},
        {"amqp://[::1]:5672/", "amqp://[::1]:5672/"},
        {"amqp://u@h:5672/", "amqp://u@h:5672/"},
        {"amqp://h:5672/", "amqp://h:5672/"},
        // Malformed or ambiguous: the password may run to the last '@'; it is hidden all the same.
        {"amqp://u:pa/ss@h/", "amqp://u:****@h/"},
        {"amqp://u:pa?ss@h", "amqp://u:****@h"},
        {"amqp://u:pa#ss@h", "amqp://u:****@h"},
        {"amqp://u:p@a/b@h/", "amqp://u:****@h/"},
        {"amqp://u:p@h/v@x", "amqp://u:****@x"},
        {"amqp://u:p:w%zz%@h", "amqp://u:****@h"},
        {"amqp://u/x:p/w@h", "amqp://u/x:****@h"},
        {"u:pw@h", "u:****@h"},
        {"u:a://b@h", "u:****@h"},
        {"amqp:/u:pw@h", "amqp:****@h"},
        // No '@': a port that is not a number may be a password without its host.
        {"amqp://u:pa/ss", "amqp://u:****"},
        {"amqp://u@h:pa/ss", "amqp://u@h:****"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(maskUrlPassword(QString::fromLatin1(row[0])), QString::fromLatin1(row[1])) << row[0];
}
