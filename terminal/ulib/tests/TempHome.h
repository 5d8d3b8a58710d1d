// Test helpers: a home folder of its own (KESTRIN_HOME points at a fresh
// temporary folder for the helper's lifetime) and the operator's messages
// recorded instead of shown.
#pragma once

#include "MessageSeam.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TempHome {
public:
    // mkdtemp replaces the XXXXXX in place and creates the folder. If it fails, the test is marked
    // failed but construction carries on with the unreplaced template.
    explicit TempHome(const char* prefix = "kestrin-home") {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(tmpl.data()) == nullptr)
            ADD_FAILURE() << "cannot create a temporary home folder";
        path_ = tmpl;
        // The previous setting is saved so the destructor can restore it, or unset the variable
        // when there was none.
        if (const char* old = std::getenv("KESTRIN_HOME"))
            old_ = old;
        setenv("KESTRIN_HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        namespace fs = std::filesystem;
        if (old_)
            setenv("KESTRIN_HOME", old_->c_str(), 1);
        else
            unsetenv("KESTRIN_HOME");
        std::error_code ec;
        // Owner permissions are restored first, so the folder can still be emptied if a test
        // removed them. The error_code overloads keep the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

class MessageRecorder {
public:
    // The handler captures `this`, which is why copying is deleted. Only the text is recorded; the
    // caption is ignored.
    MessageRecorder()
        : previous_(ulib::SetMessageHandler(
              [this](const std::u16string& text, const std::u16string&) { shown.push_back(text); })) {}
    // Puts back whichever handler was installed before this recorder.
    ~MessageRecorder() { ulib::SetMessageHandler(previous_); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<std::u16string> shown;

private:
    ulib::MessageHandler previous_;
};

} // namespace testsupport
