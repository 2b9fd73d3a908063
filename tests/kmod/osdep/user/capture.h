// Captures what the code under test writes to standard output.
#pragma once

#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// Everything in the file behind `fd`, from its start.
inline std::string read_fd(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

class stdout_capture {
public:
    stdout_capture()
    {
        fflush(stdout);
        fd_ = memfd_create("stdout_capture", 0);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~stdout_capture() { restore(); }

    // Everything written so far; standard output is restored.
    std::string text()
    {
        restore();
        return read_fd(fd_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

// Inside a death test: standard output goes to the stream the test checks,
// and an abort leaves no core file behind.
inline void report_to_stderr()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    fflush(stdout);
    dup2(2, 1);
}

// Death tests re-run the test binary: the tests start threads, and the
// runtime's asynchronous printer is a thread of its own.
#include <gtest/gtest.h>
class threadsafe_death_tests : public ::testing::Environment {
public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline ::testing::Environment* const threadsafe_death_tests_env =
    ::testing::AddGlobalTestEnvironment(new threadsafe_death_tests);

// POSIX extended regular expressions: whole-text match, and search with the
// first group and the start of the match.
#include <regex.h>
inline bool re_search(const std::string& text, const std::string& re, std::string* group = nullptr,
                      size_t* start = nullptr)
{
    regex_t compiled;
    if (regcomp(&compiled, re.c_str(), REG_EXTENDED) != 0)
        return false;
    regmatch_t m[2];
    bool found = regexec(&compiled, text.c_str(), 2, m, 0) == 0;
    regfree(&compiled);
    if (found && group && m[1].rm_so >= 0)
        *group = text.substr((size_t)m[1].rm_so, (size_t)(m[1].rm_eo - m[1].rm_so));
    if (found && start)
        *start = (size_t)m[0].rm_so;
    return found;
}

inline bool re_match(const std::string& text, const std::string& re)
{
    return re_search(text, "^(" + re + ")$");
}
