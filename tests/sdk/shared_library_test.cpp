// libZRVKLiveKit.so as a host application meets it: installed into a
// temporary prefix with `cmake --install`, it must show exactly the
// interfaces of its export list (nm -D), carry its own FFmpeg and librtmp,
// install only the headers those interfaces need, and let hosts built
// outside the tree (find_package, pkg-config) publish to a real nginx RTMP
// server, also with Debian's own librtmp or libavformat in the same process.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "nginx_fixture.h"
#include "test_util.h"

using testutil::run_command;
using testutil::shell_quote;

namespace {

const std::string kSource = ZRVK_SOURCE_DIR;
const std::string kBuild = ZRVK_BINARY_DIR;

// The export list as the build generated it: "function NAME",
// "class NAME PATTERN...", "header NAME".
struct ExportList {
    std::vector<std::string> functions;
    std::vector<std::pair<std::string, std::vector<std::string>>> classes;
    std::vector<std::string> headers;
};

ExportList read_exports() {
    ExportList list;
    std::ifstream in(kBuild + "/sdk/ZRVKLiveKit.exports");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, pattern;
        words >> kind >> name;
        if (kind == "function") {
            list.functions.push_back(name);
        } else if (kind == "header") {
            list.headers.push_back(name);
        } else if (kind == "class") {
            std::vector<std::string> patterns;
            while (words >> pattern) patterns.push_back(pattern);
            list.classes.emplace_back(name, patterns);
        }
    }
    return list;
}

struct Symbol {
    char type;
    std::string name;  // without its version
};

// Dynamic symbols of a shared object: defined ones, or the undefined ones.
std::vector<Symbol> dynamic_symbols(const std::string& lib, bool defined) {
    testutil::CommandResult r =
        run_command(std::string("nm -D ") + (defined ? "--defined-only " : "--undefined-only ") + shell_quote(lib));
    std::vector<Symbol> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string s;
        while (words >> s) w.push_back(s);
        if (w.size() < 2) continue;
        std::string name = w.back();
        name = name.substr(0, name.find('@'));
        out.push_back({w[w.size() - 2][0], name});
    }
    return out;
}

std::vector<std::string> needed_libraries(const std::string& lib) {
    testutil::CommandResult r = run_command("readelf -d " + shell_quote(lib));
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find("Shared library: [");
        if (open == std::string::npos) continue;
        const size_t start = open + 17;
        out.push_back(line.substr(start, line.find(']', start) - start));
    }
    return out;
}

// Where the dynamic loader finds `soname` for `program` (real path), or "".
std::string loaded_from(const std::string& program, const std::string& soname) {
    testutil::CommandResult r = run_command("ldd " + shell_quote(program));
    std::istringstream in(r.out);
    std::string name, arrow, path;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (words >> name >> arrow >> path && name == soname && arrow == "=>") {
            char* real = realpath(path.c_str(), nullptr);
            std::string out = real ? real : "";
            std::free(real);
            return out;
        }
    }
    return "";
}

std::string real_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : "";
    std::free(real);
    return out;
}

// Symbols the dynamic loader bound between libZRVKLiveKit.so and one of
// `others` (in either direction), from its LD_DEBUG=bindings log files
// `logPrefix`.*: "binding file A [0] to B [0]: normal symbol `X'".
std::vector<std::string> crossed_bindings(const std::string& logPrefix, const std::vector<std::string>& others) {
    testutil::CommandResult r = run_command("cat " + shell_quote(logPrefix) + ".*");
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t file = line.find("binding file ");
        const size_t to = line.find(" to ", file == std::string::npos ? 0 : file);
        if (file == std::string::npos || to == std::string::npos) continue;
        const std::string from = line.substr(file, to - file);
        const std::string target = line.substr(to);
        const bool fromOurs = from.find("libZRVKLiveKit.so") != std::string::npos;
        const bool toOurs = target.find("libZRVKLiveKit.so") != std::string::npos;
        for (const std::string& o : others) {
            if ((fromOurs && target.find(o) != std::string::npos) || (toOurs && from.find(o) != std::string::npos))
                out.push_back(line);
        }
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// ffprobe's view of one stream of a file: key=value lines.
std::string probe_stream(const std::string& file, const std::string& selector) {
    return run_command("ffprobe -hide_banner -v error -count_packets -select_streams " + selector +
                       " -show_entries stream=codec_name,width,height,sample_rate,channels,nb_read_packets"
                       " -of default=nw=1 " +
                       shell_quote(file))
        .out;
}

std::string field(const std::string& probe, const std::string& key) {
    std::istringstream in(probe);
    std::string line;
    while (std::getline(in, line))
        if (starts_with(line, key + "=")) return line.substr(key.size() + 1);
    return "";
}

// One installation per test program, shared by the tests below.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_prefix = std::make_unique<testutil::TempDir>("zrvk-install");
        s_install =
            run_command("cmake --install " + shell_quote(kBuild) + " --prefix " + shell_quote(prefix()), 120000);
    }
    static void TearDownTestSuite() { s_prefix.reset(); }

    void SetUp() override { ASSERT_EQ(s_install.exitCode, 0) << s_install.out << s_install.err; }

    static std::string prefix() { return s_prefix->path(); }
    static std::string libdir() { return prefix() + "/" ZRVK_INSTALL_LIBDIR; }
    static std::string library() { return libdir() + "/libZRVKLiveKit.so"; }

    // Compiler and flags of this build, so that a host of a sanitizer build
    // carries the sanitizer runtime the library expects.
    static std::string host_cmake_args() {
        const std::string flags = ZRVK_HOST_FLAGS;
        return " -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=" + shell_quote(prefix()) +
               " -DCMAKE_C_COMPILER=" + shell_quote(ZRVK_C_COMPILER) +
               " -DCMAKE_CXX_COMPILER=" + shell_quote(ZRVK_CXX_COMPILER) + " -DCMAKE_C_FLAGS=" + shell_quote(flags) +
               " -DCMAKE_CXX_FLAGS=" + shell_quote(flags) + " -DCMAKE_EXE_LINKER_FLAGS=" + shell_quote(flags);
    }

    static std::unique_ptr<testutil::TempDir> s_prefix;
    static testutil::CommandResult s_install;
};
std::unique_ptr<testutil::TempDir> Installed::s_prefix;
testutil::CommandResult Installed::s_install;

// ---- what the library shows ---------------------------------------------------

TEST_F(Installed, ExportsTheListedInterfacesAndNothingElse) {
    const ExportList list = read_exports();
    ASSERT_FALSE(list.functions.empty()) << "no export list in " << kBuild << "/sdk";
    const std::vector<Symbol> defined = dynamic_symbols(library(), true);
    ASSERT_FALSE(defined.empty()) << "nm -D found nothing in " << library();

    std::set<std::string> functions;
    for (const Symbol& s : defined)
        if (s.type == 'T') functions.insert(s.name);
    for (const std::string& f : list.functions) EXPECT_TRUE(functions.count(f)) << f << " is listed but not exported";
    for (const auto& c : list.classes) {
        bool any = false;
        for (const Symbol& s : defined)
            for (const std::string& p : c.second) any = any || fnmatch(p.c_str(), s.name.c_str(), 0) == 0;
        EXPECT_TRUE(any) << "class " << c.first << " is listed but nothing of it is exported";
    }

    // Anything else visible is a fault, reported with the family its name
    // gives away.
    const std::vector<std::pair<std::string, std::string>> families = {
        {"av", "FFmpeg"},   {"ff_", "FFmpeg internals"}, {"swr_", "FFmpeg"},      {"RTMP", "librtmp"},
        {"AMF", "librtmp"}, {"json_", "the JSON layer"}, {"_Z", "C++ internals"}, {"", "anything"}};
    const std::set<std::string> listedFunctions(list.functions.begin(), list.functions.end());
    for (const Symbol& s : defined) {
        bool listed = s.type == 'T' && listedFunctions.count(s.name);
        for (const auto& c : list.classes)
            for (const std::string& p : c.second) listed = listed || fnmatch(p.c_str(), s.name.c_str(), 0) == 0;
        if (listed) continue;
        for (const auto& f : families) {
            if (starts_with(s.name, f.first)) {
                ADD_FAILURE() << "exported but not listed (" << f.second << "): " << s.type << " " << s.name;
                break;
            }
        }
    }
}

// The library brings its own FFmpeg 4.3 and librtmp, bound inside it: it
// neither needs the system's copies nor takes their symbols from whatever a
// host has loaded.
TEST_F(Installed, CarriesItsOwnFFmpegAndLibrtmp) {
    for (const std::string& n : needed_libraries(library())) {
        for (const char* other : {"libavformat", "libavcodec", "libavutil", "libswresample", "librtmp"})
            EXPECT_FALSE(starts_with(n, other)) << "needs the system's " << n;
    }
    // Position-independent throughout: no text relocations from a
    // dependency archive built without -fPIC.
    testutil::CommandResult dynamic = run_command("readelf -d " + shell_quote(library()));
    ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
    EXPECT_EQ(dynamic.out.find("TEXTREL"), std::string::npos) << dynamic.out;

    const std::vector<Symbol> undefined = dynamic_symbols(library(), false);
    ASSERT_FALSE(undefined.empty()) << "nm -D found no imports in " << library();
    for (const Symbol& s : undefined) {
        for (const char* internal : {"av_", "avio_", "avformat_", "avcodec_", "ff_", "ffio_", "swr_", "RTMP_", "AMF_"})
            EXPECT_FALSE(starts_with(s.name, internal)) << "imports " << s.name;
    }
}

// ---- what the installation holds -------------------------------------------------

TEST_F(Installed, HoldsTheLibraryHeadersPackageAndPkgConfigFile) {
    for (const std::string& f :
         {std::string("libZRVKLiveKit.so"), std::string("libZRVKLiveKit.so.0"),
          std::string("cmake/ZRVKLiveKit/ZRVKLiveKitConfig.cmake"),
          std::string("cmake/ZRVKLiveKit/ZRVKLiveKitConfigVersion.cmake"),
          std::string("cmake/ZRVKLiveKit/ZRVKLiveKitTargets.cmake"), std::string("pkgconfig/ZRVKLiveKit.pc")})
        EXPECT_EQ(access((libdir() + "/" + f).c_str(), R_OK), 0) << f << " not installed";

    // Only the listed headers, each complete on its own in C and C++.
    const ExportList list = read_exports();
    ASSERT_FALSE(list.headers.empty());
    testutil::CommandResult ls = run_command("ls " + shell_quote(prefix() + "/include/ZRVKLiveKit"));
    std::set<std::string> installed;
    std::istringstream in(ls.out);
    for (std::string name; in >> name;) installed.insert(name);
    EXPECT_EQ(installed, std::set<std::string>(list.headers.begin(), list.headers.end()));

    testutil::TempDir dir("zrvk-headers");
    for (const std::string& h : list.headers) {
        const std::string c = dir.file("probe.c");
        ASSERT_TRUE(testutil::write_text(c, "#include <ZRVKLiveKit/" + h + ">\n"));
        for (const char* compiler : {ZRVK_C_COMPILER " -x c -std=c11", ZRVK_CXX_COMPILER " -x c++ -std=c++17"}) {
            testutil::CommandResult r = run_command(std::string(compiler) + " -Wall -Werror -fsyntax-only -I" +
                                                    shell_quote(prefix() + "/include") + " " + shell_quote(c));
            EXPECT_EQ(r.exitCode, 0) << h << " alone with " << compiler << ":\n" << r.err;
        }
    }

    // Every library it needs is found from the installation alone: the
    // system's, and ours beside it through the RPATH.
    testutil::CommandResult ldd = run_command("env -i ldd " + shell_quote(library()));
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
    for (const std::string& n : needed_libraries(library())) {
        if (!starts_with(n, "libcaffe")) continue;
        EXPECT_NE(ldd.out.find(n + " => " + libdir() + "/ZRVKLiveKit/"), std::string::npos)
            << n << " should come from the installation:\n"
            << ldd.out;
    }
}

// ---- hosts built against the installation ------------------------------------------

// The C host (tests/sdk/host) built two ways, each publishing three seconds
// of pictures and sound that the library encodes; the pkg-config one with
// Debian's librtmp loaded ahead of the library's own.
TEST_F(Installed, HostsBuiltWithFindPackageAndPkgConfigPublish) {
    testutil::TempDir work("zrvk-hosts");
    const std::string hostSource = kSource + "/tests/sdk/host";
    const std::string pcEnv = "PKG_CONFIG_PATH=" + shell_quote(libdir() + "/pkgconfig") + " ";
    struct Host {
        const char* name;
        std::string build;
        std::string program;
        bool systemLibrtmp;  // Debian's librtmp linked ahead of the library
    };
    const std::vector<Host> hosts = {
        {"find_package",
         "cmake -S " + shell_quote(hostSource) + " -B " + shell_quote(work.file("cmake")) + host_cmake_args() +
             " && cmake --build " + shell_quote(work.file("cmake")),
         work.file("cmake/zrvk_host"), false},
        {"pkg-config",
         std::string(ZRVK_C_COMPILER) + " " + ZRVK_HOST_FLAGS + " -std=gnu11 -Wall -Wextra -Werror " +
             "-DZRVK_HOST_WITH_SYSTEM_LIBRTMP " + shell_quote(hostSource + "/host.c") + " -o " +
             shell_quote(work.file("pc-host")) + " -l:librtmp.so.1 $(" + pcEnv +
             "pkg-config --cflags --libs ZRVKLiveKit) -lm -Wl,-rpath,$(" + pcEnv +
             "pkg-config --variable=libdir ZRVKLiveKit)",
         work.file("pc-host"), true},
    };

    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    for (const Host& h : hosts) {
        SCOPED_TRACE(h.name);
        testutil::CommandResult built = run_command(h.build, 180000);
        ASSERT_EQ(built.exitCode, 0) << h.build << "\n" << built.out << built.err;
        EXPECT_EQ(loaded_from(h.program, "libZRVKLiveKit.so.0"), real_path(libdir() + "/libZRVKLiveKit.so.0"));
        if (h.systemLibrtmp) {
            EXPECT_NE(loaded_from(h.program, "librtmp.so.1"), "") << "Debian's librtmp not linked";
        }

        const std::string stream = std::string("host-") + h.name;
        // The loader's own account of every binding shows whether a symbol
        // crossed between the library and the system's librtmp.
        const std::string bindings = work.file(std::string("bindings-") + h.name);
        testutil::CommandResult run = run_command("LD_DEBUG=bindings LD_DEBUG_OUTPUT=" + shell_quote(bindings) + " " +
                                                      shell_quote(h.program) + " " + shell_quote(server.url(stream)) +
                                                      " 3",
                                                  60000);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("sent 75 pictures, 150 audio chunks: done"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("zrvk_host: face analysis "), std::string::npos) << run.out;
        if (h.systemLibrtmp) {
            EXPECT_NE(run.out.find("system librtmp 020300"), std::string::npos) << run.out;
        }
        for (const std::string& b : crossed_bindings(bindings, {"librtmp.so"})) ADD_FAILURE() << b;

        const std::string flv = server.WaitForRecording(stream);
        ASSERT_FALSE(flv.empty()) << "nginx recorded nothing of " << stream << "\n" << server.errorLog();
        const std::string video = probe_stream(flv, "v:0");
        EXPECT_EQ(field(video, "codec_name"), "h264") << video;
        EXPECT_EQ(field(video, "width"), "320") << video;
        EXPECT_EQ(field(video, "height"), "240") << video;
        EXPECT_EQ(testutil::video_framemd5(flv).size(), 75u) << "every received picture decodes";
        const std::string audio = probe_stream(flv, "a:0");
        EXPECT_EQ(field(audio, "codec_name"), "aac") << audio;
        EXPECT_EQ(field(audio, "sample_rate"), "44100") << audio;
        EXPECT_EQ(field(audio, "channels"), "2") << audio;
        // Three seconds of 1,024-sample frames, less what the encoder still held.
        EXPECT_GE(std::atoi(field(audio, "nb_read_packets").c_str()), 3 * 44100 / 1024 - 3) << audio;
    }
}

// zrvk-push built outside the tree reads its input with Debian's own
// libavformat, which then lives in the same process as the library's
// private FFmpeg 4.3; the pictures the server receives are exactly the
// clip's.
TEST_F(Installed, HostWithTheSystemFFmpegPublishesTheClipExactly) {
    testutil::TempDir work("zrvk-push-host");
    const std::string build = work.file("build");
    testutil::CommandResult built =
        run_command("cmake -S " + shell_quote(kSource + "/examples/zrvk-push") + " -B " + shell_quote(build) +
                        host_cmake_args() + " && cmake --build " + shell_quote(build),
                    180000);
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    const std::string push = build + "/zrvk-push";
    EXPECT_EQ(loaded_from(push, "libZRVKLiveKit.so.0"), real_path(libdir() + "/libZRVKLiveKit.so.0"));
    EXPECT_NE(loaded_from(push, "libavformat.so.59"), "") << "not linked with the system's libavformat";

    const std::string clip = work.file("clip.mp4");
    std::string log;
    ASSERT_TRUE(testutil::run_ffmpeg(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 3 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -ac 2 " +
            shell_quote(clip),
        &log))
        << log;

    testutil::NginxRtmpServer server;
    ASSERT_TRUE(server.Start()) << server.last_error();
    const std::string bindings = work.file("bindings");
    testutil::CommandResult run = run_command("LD_DEBUG=bindings LD_DEBUG_OUTPUT=" + shell_quote(bindings) + " " +
                                                  shell_quote(push) + " " + shell_quote(clip) + " " +
                                                  shell_quote(server.url("push-host")),
                                              60000);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Neither copy of FFmpeg reached into the other.
    for (const std::string& b :
         crossed_bindings(bindings, {"libavformat.so", "libavcodec.so", "libavutil.so", "libswresample.so"}))
        ADD_FAILURE() << b;
    const std::string flv = server.WaitForRecording("push-host");
    ASSERT_FALSE(flv.empty()) << server.errorLog();

    const std::vector<std::string> sent = testutil::video_framemd5(clip, &log);
    ASSERT_EQ(sent.size(), 75u) << log;
    EXPECT_EQ(testutil::video_framemd5(flv, &log), sent) << log;
    const std::string audio = probe_stream(flv, "a:0");
    EXPECT_EQ(field(audio, "codec_name"), "aac") << audio;
    EXPECT_GE(std::atoi(field(audio, "nb_read_packets").c_str()),
              std::atoi(field(probe_stream(clip, "a:0"), "nb_read_packets").c_str()) - 1)
        << audio;
}

}  // namespace
