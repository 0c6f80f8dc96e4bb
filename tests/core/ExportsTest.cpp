// The plug-in boundary itself: the exports the host binds by name, and nothing else.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "tests/core/HostFixture.h"

namespace {

std::set<std::string> ExpectedNames() {
    std::set<std::string> names;
#define QVR_NAME(name) names.insert("QVR_" #name);
    QVR_FOR_EACH_EXPORT(QVR_NAME)
#undef QVR_NAME
    return names;
}

TEST(Exports, EveryExportIsBoundByName) {
    qvrhost::QivaraLibrary library;
    ASSERT_EQ(library.Error(), "");
    std::string missing;
    for (const auto& name : library.Missing()) missing += name + " ";
    EXPECT_EQ(missing, "");
    EXPECT_EQ(ExpectedNames().size(), 25u);
}

// The dynamic symbol table holds the 25 names and nothing else of the library's own.
TEST(Exports, LibraryDefinesExactlyTheHostApi) {
    const std::string command = std::string("nm -D --defined-only ") + qvrhost::QivaraLibrary::BuildPath();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[4096];
    while (fgets(line, sizeof(line), pipe)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(names, ExpectedNames());
}

// A host that polls before anything happened gets the empty answers.
TEST_F(HostTest, PollsAnswerEmptyBeforeAnyStream) {
    EXPECT_FALSE(qvr.IsRunning());
    EXPECT_EQ(qvr.GetBoundPort(), 0);
    EXPECT_FALSE(qvr.StartCapture(100, 30, 640, 480));
    EXPECT_EQ(qvr.GetPendingUndockRequest(), 0);
    EXPECT_EQ(qvr.GetPendingRedockRequest(), 0);
    EXPECT_FALSE(qvr.IsOffscreenActive());
    EXPECT_FALSE(qvr.GetPendingResize(nullptr, nullptr, nullptr));
    char buffer[8] = "keep";
    EXPECT_EQ(qvr.GetActiveOffscreenWindowType(buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(qvr.GetPendingInput(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(qvr.GetSecondsSinceLastHeartbeat(), -1.0f);
}

}  // namespace
