#pragma once
// The application bundle: its resource folder and its information keys
// ("CFBundleName", "CFBundleShortVersionString", "CFBundleVersion",
// "DRXBuildID", "AppSupportEmail"), which CMake generates at build time.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class Bundle {
public:
    static Bundle& main();

    // The resources folder: $PELLOVANI_RESOURCES when set, else "resources"
    // beside the executable's folder chain (build tree or install prefix), else
    // the build tree's generated resources folder.
    std::string resourceDirectory() const;
    void setResourceDirectory(std::string directory);  // for tests

    // Path of resource "name.type" when the file exists, else nullopt.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) const;

    // The information dictionary (a JSON object); tests may replace it.
    nlohmann::json infoDictionary() const;
    void setInfoDictionary(nlohmann::json info);  // for tests
    // Text value of an information key, or nullopt when absent or not text.
    std::optional<std::string> infoString(const std::string& key) const;

private:
    Bundle();
    mutable std::mutex _mutex;  // guards both fields
    std::string _resourceDirectory;
    nlohmann::json _info;
};

}  // namespace platform
