#pragma once
// Values fixed at build time (generated from the CMake project settings).
namespace platform::detail {

extern const char* const kBundleName;
extern const char* const kShortVersion;
extern const char* const kBundleVersion;
extern const char* const kBuildID;
extern const char* const kSupportEmail;
extern const char* const kDefaultResourceDirectory;

}  // namespace platform::detail
