// A stored profile without its API-token secret (never saved with one, or its vault entry gone):
// every call that would run the backup client for it is refused before any client runs, with one
// sentence in the service's language that says what is missing and where to enter it, and without
// the client-failure prefix, as no client failed.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/auth_id.hpp"
#include "core/secrets/vault.hpp"
#include "i18n/i18n.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/support/language.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissingSecretEnglish =
    "No API token secret is stored for this profile: open the profile, enter the secret of its API token and save it.";

class MissingSecretTest : public BackupMethodsTest {
protected:
    // The refusal as the service says it in `language`, from the build's catalogues.
    std::string sentence_in(i18n::UiLanguage language) {
        LanguageScope scope(sandbox(), language);
        return auth_id::secret_missing_sentence();
    }
    // The answer of one call: the error's text, or the reply's JSON text.
    static std::string said(const CallReply& reply) {
        if (!reply.ok()) return reply.error_message;
        const gchar* text = nullptr;
        g_variant_get(reply.body.get(), "(&s)", &text);
        return text;
    }
};

// Each call of a profile whose secret is gone, in English and in German: the sentence, whole (the
// error text itself, or a whole text value of the reply), and no client run but the version probe.
TEST_F(MissingSecretTest, EveryCallOfAProfileWithoutItsSecretGivesOneSentenceAndRunsNoClient) {
    const std::int64_t id = seed_profile_without_secret();
    const fs::path fuse_device = Sandbox::write_file(sandbox().root() / "fuse-device", "");
    const std::string snapshot = "host/pc1/2024-04-30T10:00:00Z";
    const std::string request =
        fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"docs.pxar")", id, snapshot);
    const std::string target = (sandbox().root() / "restored").string();
    EXPECT_EQ(sentence_in(i18n::UiLanguage::English), kMissingSecretEnglish);

    for (const auto language : {i18n::UiLanguage::English, i18n::UiLanguage::German}) {
        const std::string sentence = sentence_in(language);
        SCOPED_TRACE(sentence);
        if (language != i18n::UiLanguage::English) {
            EXPECT_NE(sentence, kMissingSecretEnglish);
        }
        change_settings([&](app_settings::AppSettings& s) { s.appearance.language = language; });
        start_daemon({{"CORVANTA_FUSE_DEVICE", fuse_device.string()}});
        fake().clear_calls();
        struct Case {
            const char* method;
            GVariant* args;
        };
        const std::vector<Case> cases = {
            {"ListSnapshots", g_variant_new("(x)", gint64{id})},
            {"ListCatalog", g_variant_new("(s)", (request + "}").c_str())},
            {"RestoreArchive",
             g_variant_new("(s)", (request + R"(,"target_dir":")" + target + R"(","overwrite":false})").c_str())},
            {"VerifySnapshot", g_variant_new("(xs)", gint64{id}, snapshot.c_str())},
            {"CheckPrunePermission", g_variant_new("(x)", gint64{id})},
            {"RunPrune", g_variant_new("(xb)", gint64{id}, TRUE)},
            {"MountSnapshot", g_variant_new("(s)", (request + "}").c_str())},
            {"RunPreflight", g_variant_new("(x)", gint64{id})},
            {"RunBackup", g_variant_new("(x)", gint64{id})},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method);
            const CallReply reply = client().call(c.method, c.args);
            const std::string answer = said(reply);
            if (reply.ok()) {
                EXPECT_NE(answer.find("\"" + sentence + "\""), std::string::npos) << answer;
            } else {
                EXPECT_EQ(answer, sentence);
            }
            EXPECT_EQ(answer.find("pbs command failed"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("missing API token"), std::string::npos) << answer;
        }
        for (const auto& call : fake().calls()) {
            if (call.command() != "version") ADD_FAILURE() << "the client ran: " << call.command();
        }
        stop_daemon();
    }
}

}  // namespace
}  // namespace corvanta::testing
