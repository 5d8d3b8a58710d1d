/*
 * Checks the order in which the home folder is chosen from the environment, and that messages
 * reach an installed handler until the previous handler is put back. ScopedEnv lets each block set
 * or hide variables, so a later source is only consulted once every earlier one is unset.
 */
#include "HomeFolder.h"
#include "MessageSeam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is read before anything changes. A null value unsets the variable, which is
    // how a block hides a higher-priority setting.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(HomeFolder, ChosenByKestrinHomeThenXdgThenHome) {
    {
        ScopedEnv home("KESTRIN_HOME", "/srv/kestrin/");
        // The trailing slash is dropped, so HomePath joins with exactly one separator.
        EXPECT_EQ(ulib::HomeFolder(), "/srv/kestrin");
        EXPECT_EQ(ulib::HomePath("config.ini"), "/srv/kestrin/config.ini");
    }
    {
        ScopedEnv home("KESTRIN_HOME", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", "/data");
        EXPECT_EQ(ulib::HomeFolder(), "/data/kestrin");
    }
    {
        ScopedEnv home("KESTRIN_HOME", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv user("HOME", "/home/centre");
        EXPECT_EQ(ulib::HomeFolder(), "/home/centre/.local/share/kestrin");
    }
    {
        // A relative setting is anchored, since the cipher library is loaded by absolute path.
        ScopedEnv home("KESTRIN_HOME", "rel");
        EXPECT_EQ(ulib::HomeFolder(), (std::filesystem::current_path() / "rel").string());
    }
}

TEST(MessageSeam, HandlerReceivesMessagesAndCanBeRestored) {
    std::vector<std::u16string> shown;
    auto previous =
        ulib::SetMessageHandler([&](const std::u16string& text, const std::u16string& caption) {
            // A one-argument ShowMessage arrives with an empty caption, which gives the expected
            // "|x".
            shown.push_back(caption + u"|" + text);
        });
    ulib::ShowMessage(u"설정 파일이 없습니다", u"Kestrin");
    ulib::ShowMessage(u"x");
    auto mine = ulib::SetMessageHandler(previous);
    // The recording handler has already been swapped out, so this message is not recorded.
    ulib::ShowMessage(u"to standard error");
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"Kestrin|설정 파일이 없습니다", u"|x"}));
    EXPECT_TRUE(static_cast<bool>(mine));
}
