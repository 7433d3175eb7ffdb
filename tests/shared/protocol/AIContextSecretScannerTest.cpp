#include "shared/protocol/AIContextSecretScanner.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bexil {
namespace {

namespace scanner = AIContextSecretScanner;

std::string run(char c, std::size_t n) { return std::string(n, c); }

TEST(AIContextSecretScannerTest, RecognisesEachShape) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"anthropic", "key=sk-ant-" + run('a', 20), "anthropic"},
        {"anthropic long enough for openai too", "sk-ant-" + run('B', 60), "anthropic"},
        {"anthropic one short", "sk-ant-" + run('a', 19), std::nullopt},
        {"openai", "sk-" + run('x', 40), "openai"},
        {"openai one short", "sk-" + run('x', 39), std::nullopt},
        {"github", "ghp_" + run('Z', 30), "github"},
        {"github every kind", "ghs_" + run('1', 36) + " gho_", "github"},
        {"github unknown kind", "ghx_" + run('Z', 30), std::nullopt},
        {"github short", "ghr_" + run('Z', 29), std::nullopt},
        {"slack", "xoxb-" + run('1', 20), "slack"},
        {"slack upper kind", "xoxB-" + run('1', 20), std::nullopt},
        {"aws", "AKIA" + run('Q', 16), "aws"},
        {"aws longer run", "AKIA" + run('Q', 25), "aws"},
        {"aws short", "AKIA" + run('Q', 15), std::nullopt},
        {"aws lower prefix", "akia" + run('Q', 16), std::nullopt},
        {"google", "AIza" + run('-', 35), "google"},
        {"google longer run", "AIza" + run('_', 50), "google"},
        {"google short", "AIza" + run('_', 34), std::nullopt},
        {"wrong case anthropic", "SK-ANT-" + run('a', 40), std::nullopt},
        {"plain private key", "-----BEGIN PRIVATE KEY-----\nMIIE", "private key"},
        {"rsa private key", "x -----BEGIN RSA PRIVATE KEY-----", "private key"},
        {"ec private key", "-----BEGIN EC PRIVATE KEY-----", "private key"},
        {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "private key"},
        {"openssh private key", "-----BEGIN OPENSSH PRIVATE KEY-----", "private key"},
        {"public key", "-----BEGIN PUBLIC KEY-----", std::nullopt},
        {"certificate", "-----BEGIN CERTIFICATE-----", std::nullopt},
        {"lower-case label", "-----BEGIN rsa PRIVATE KEY-----", std::nullopt},
        {"ordinary text", "The quick brown fox, sk-short and AKIA.", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scanner::detect(c.text), c.expected) << c.name;
}

TEST(AIContextSecretScannerTest, EarliestRowWinsWhereverItStands) {
    const std::string text = "-----BEGIN PRIVATE KEY----- then AIza" + run('a', 35) + " then ghp_" + run('b', 30);
    EXPECT_EQ(scanner::detect(text), "github");
    EXPECT_EQ(scanner::detect("AKIA" + run('Q', 16) + " xoxp-" + run('2', 20)), "slack");
}

TEST(AIContextSecretScannerTest, RedactsAPrivateKeyWithItsWholeBlock) {
    const std::string body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"block between text", "before\n-----BEGIN PRIVATE KEY-----\n" + body + "-----END PRIVATE KEY-----\nafter",
         "before\n[REDACTED]\nafter"},
        {"two blocks keep the text between them",
         "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----\nmid\n" +
             "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "-----END OPENSSH PRIVATE KEY-----",
         "[REDACTED]\nmid\n[REDACTED]"},
        {"block cut short", "key: -----BEGIN EC PRIVATE KEY-----\n" + body, "key: [REDACTED]"},
        {"public key stays", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----"},
        {"tokens", "a ghp_" + run('b', 30) + " b AKIA" + run('Q', 16) + " c", "a [REDACTED] b [REDACTED] c"},
    };
    for (const auto& c : cases) {
        auto redacted = scanner::redact(c.text);
        EXPECT_EQ(redacted, c.expected) << c.name;
        EXPECT_EQ(redacted.find("MIIEvQ"), std::string::npos) << c.name;
    }
}

TEST(AIContextSecretScannerTest, TableIsBuiltOnceAcrossThreads) {
    std::vector<const std::vector<scanner::Pattern>*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = &scanner::patterns();
            EXPECT_EQ(scanner::detect("sk-" + run('x', 45)), "openai");
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    const std::vector<std::string> order{"anthropic", "openai", "github", "slack", "aws", "google", "private key"};
    ASSERT_EQ(seen[0]->size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ((*seen[0])[i].provider, order[i]);
}

}  // namespace
}  // namespace bexil
