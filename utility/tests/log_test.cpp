// Log channels, contexts, levelled print, nested trace and progress lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "zul/io.h"
#include "zul/log.h"
#include "zul/progress.h"

namespace {

using zul::log::channel;
using zul::log::context;

template <class F>
std::string InvalidArgument(F f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(ZulChannel, PoolRejectsDuplicateNames) {
    static channel first("dup"), second("dup"), unlisted("unlisted");
    channel::pool_.add(&first);
    EXPECT_EQ(InvalidArgument([] { channel::pool_.add(&second); }), "Invalid channel name.");
    EXPECT_EQ(&channel::use("dup"), &first);
    EXPECT_EQ(InvalidArgument([] { channel::use("unlisted"); }), "Invalid channel name.");
    EXPECT_EQ(channel::pool_.get("nothing"), nullptr);

    ::testing::internal::CaptureStderr();
    channel::use(std::string("dup")).log("message");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dup]message\n");
}

TEST(ZulContext, SectionsAndTags) {
    context ctx("root");
    context& a = ctx.sectionalize("a");
    EXPECT_EQ(InvalidArgument([&] { ctx.sectionalize("a"); }), "Invalid context name.");
    ctx.sectionalize("b");
    a.push("kept");  // still the section made first, after more were added
    EXPECT_EQ(&ctx.by_name("a"), &a);
    EXPECT_EQ(ctx.by_name("a").tag(), "kept");
    EXPECT_EQ(InvalidArgument([&] { ctx.by_name("c"); }), "Invalid context name.");

    context empty;
    empty.pop();
    EXPECT_EQ(empty.depth(), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.tag(), "");
    empty.push("x");
    empty.push(std::string("y"));
    EXPECT_EQ(empty.tag(), "y");
    empty.pop();
    EXPECT_EQ(empty.tag(), "x");
    EXPECT_EQ(&context::process(), &context::thread());
    EXPECT_TRUE(context("n") == context("n"));
    EXPECT_TRUE(context("a") < context("b"));
}

TEST(ZulLogPrintf, Targets) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(zul_log_printf("fstream://stdout", 4, true, "x=%d\n", 3), 0);
    EXPECT_EQ(zul_log_printf("fstream://stdout", 4, false, "hidden"), 0);
    EXPECT_EQ(zul_log_printf("fstream://stdlog", 4, true, "no"), -1);
    EXPECT_EQ(zul_log_printf("mem://x", 4, true, "no"), -1);
    EXPECT_EQ(zul_log_wprintf("mem://x", 4, true, u"no"), -1);
    EXPECT_EQ(zul_log_wprintf("fstream://stdout", 2, true, u"w=%d", 7), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[INFO]x=3\n[ERROR]w=7");

    std::string path = ::testing::TempDir() + "zul_log_" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    std::string target = "file://" + path;
    EXPECT_EQ(zul_log_printf(target.c_str(), 0, true, "a"), 0);
    EXPECT_EQ(zul_log_printf(target.c_str(), 3, true, "b%s", "c"), 0);
    EXPECT_EQ(zul::zul_io_readfile(path.c_str()), "a[WARNING]bc");
    EXPECT_EQ(zul_log_printf(target.c_str(), 1, true, "|"), 0);
    EXPECT_EQ(zul_log_wprintf(target.c_str(), 5, true, u"|"), 0);
    EXPECT_EQ(zul::zul_io_readfile(path.c_str()), "a[WARNING]bc[FATAL]|[DEBUG]|");
    std::remove(path.c_str());
    EXPECT_EQ(zul_log_printf("file:///no/such/dir/log.txt", 1, true, "x"), -1);
    EXPECT_EQ(zul_log_printf("file:///dev/full", 1, true, "x"), -1);
}

TEST(ZulNestedTrace, IndentsByLevel) {
    std::ostringstream os;
    zul::zul_nested_trace::set_ostream(os);
    {
        zul::zul_nested_trace outer(7, "outer");
        {
            zul::zul_nested_trace inner(7, "inner");
            inner.msg("hi");
            inner.var("k", "v");
            inner.msg("");
            inner.var("k", nullptr);
        }
        outer.msg("back");
    }
    zul::zul_nested_trace again(7, "again");
    EXPECT_EQ(os.str(),
              "\n7 => outer\n7 =>   inner\n7      hi\n7      k: v\n7    back\n7 => again");
    zul::zul_nested_trace::reset_levels(7);
    zul::zul_nested_trace::set_ostream(std::cerr);
}

TEST(ZulProgress, Lines) {
    std::ostringstream os;
    zul::ConsoleProgressNotifier progress(os, "Loading");
    progress.onProgress(5, 10);
    EXPECT_EQ(os.str(), "\r \rLoading: Percentage: 50%");
    os.str("");
    progress.options(zul::ConsoleProgressNotifier::ALL_OPTIONS);
    progress.onProgress(5, 0);  // total 0 keeps the stored one
    EXPECT_EQ(os.str(), "\r" + std::string(24, ' ') + "\rLoading: 5/10 (50%)");
    os.str("");
    progress.options(zul::ConsoleProgressNotifier::SHOW_CURRENT);
    progress.onProgress(5, 10);
    EXPECT_EQ(os.str(), "\r" + std::string(19, ' ') + "\rCurrent: 5");
    os.str("");
    progress.options(zul::ConsoleProgressNotifier::SHOW_TAG |
                     zul::ConsoleProgressNotifier::SHOW_TOTAL);
    progress.onProgress(1, 3);
    EXPECT_EQ(os.str(), "\r" + std::string(10, ' ') + "\rLoading: Total: 3");
    os.str("");
    progress.options(zul::ConsoleProgressNotifier::DEFAULT_OPTIONS);
    progress.onProgress(1, 3);
    EXPECT_EQ(os.str(), "\r" + std::string(17, ' ') + "\rLoading: Percentage: 33.3333%");
    os.str("");
    progress.onEnd();
    EXPECT_EQ(os.str(), "\r" + std::string(29, ' ') + "\rLoading: Percentage: 100%\n");

    std::ostringstream fresh;
    zul::ConsoleProgressNotifier none(fresh, "");
    none.onProgress(3, 0);
    EXPECT_EQ(fresh.str(), "\r \r: Percentage: ***%");
}

}  // namespace
