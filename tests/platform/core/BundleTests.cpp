/*
 * Checks the process-wide main bundle: its information keys are filled from the build and an
 * unknown key yields nothing, and resource lookup finds only files inside the configured resources
 * folder.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/core/Bundle.h"

namespace {

namespace fs = std::filesystem;
using platform::Bundle;

TEST(Bundle, InformationKeysComeFromTheBuild) {
    auto& bundle = Bundle::main();
    EXPECT_EQ(bundle.infoString("CFBundleName"), "Pellovani");
    EXPECT_TRUE(bundle.infoString("CFBundleShortVersionString"));
    EXPECT_TRUE(bundle.infoString("CFBundleVersion"));
    EXPECT_TRUE(bundle.infoString("DRXBuildID"));
    EXPECT_TRUE(bundle.infoString("AppSupportEmail"));
    EXPECT_FALSE(bundle.infoString("NoSuchKey"));
}

TEST(Bundle, PathForResourceStaysInsideTheResourcesFolder) {
    // A throwaway folder holds one resource plus a file beside the resources folder, so a name
    // climbing out with .. would reach a real file and must still be refused.
    std::string pattern = (fs::temp_directory_path() / "bundle-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::create_directories(pattern + "/resources");
    std::ofstream(pattern + "/resources/dummy.mp4") << "x";
    std::ofstream(pattern + "/secret.txt") << "x";

    auto& bundle = Bundle::main();
    // The bundle is shared by every test, so its folder is saved here and put back at the end.
    std::string previous = bundle.resourceDirectory();
    bundle.setResourceDirectory(pattern + "/resources");
    EXPECT_EQ(bundle.pathForResource("dummy", "mp4"), pattern + "/resources/dummy.mp4");
    // The right name with the wrong extension is not found.
    EXPECT_FALSE(bundle.pathForResource("dummy", "m4a"));
    EXPECT_FALSE(bundle.pathForResource("../secret", "txt"));
    EXPECT_FALSE(bundle.pathForResource("..", ""));
    bundle.setResourceDirectory(previous);
    fs::remove_all(pattern);
}

}  // namespace
