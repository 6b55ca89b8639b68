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
    };
    for (const Row& r : rows) {
        const AmqpUrl url = AmqpUrl::parse(QString::fromLatin1(r.url));
        SCOPED_TRACE(r.url);
        ASSERT_TRUE(url.valid) << url.error.toStdString();
        EXPECT_EQ(url.tls, r.tls);
        EXPECT_EQ(url.host, QString::fromLatin1(r.host));
        EXPECT_EQ(url.port, r.port);
        EXPECT_EQ(url.user, QString::fromLatin1(r.user));
        EXPECT_EQ(url.password, QString::fromLatin1(r.password));
        EXPECT_EQ(url.vhost, QString::fromLatin1(r.vhost));
    }
}

TEST(AmqpUrlParse, RefusesWhatItCannotUse)
{
    for (const char* bad : {"http://h/", "", "amqp://h:0/", "amqp://h:99999/", "amqp://h:x/", "amqp://[::1/",
                            "amqp://u:pa/ss@h/"}) {
        const AmqpUrl url = AmqpUrl::parse(QString::fromLatin1(bad));
        EXPECT_FALSE(url.valid) << bad;
        EXPECT_FALSE(url.error.isEmpty()) << bad;
    }
}

TEST(AmqpUrlMask, HidesThePasswordAndKeepsTheRest)
{
    const char* const rows[][2] = {
        {"amqp://guest:guest@localhost:5672/", "amqp://guest:****@localhost:5672/"},
        {"amqps://u:s3cr%2Ft@host/vh", "amqps://u:****@host/vh"},
        {"amqp://u:p@a@h/", "amqp://u:****@h/"},
        {"amqp://u:p@h/v@x", "amqp://u:****@h/v@x"},
        {"amqp://u@h:5672/", "amqp://u@h:5672/"},
        {"amqp://h:5672/", "amqp://h:5672/"},
        // Malformed: the password holds '/' or '?'; it is hidden all the same.
        {"amqp://u:pa/ss@h/", "amqp://u:****@h/"},
        {"amqp://u:pa?ss@h", "amqp://u:****@h"},
        {"u:pw@h", "u:****@h"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(maskUrlPassword(QString::fromLatin1(row[0])), QString::fromLatin1(row[1])) << row[0];
}
