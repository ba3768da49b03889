// The desktop notifications' titles and bodies, in the window's language: a user who reads the
// window in Spanish is told of a threat in Spanish too. English for any language but Spanish.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "records/settings.h"

namespace korvanel::notification_texts {

// The window's language for `s`: the stored choice, or the system's while none is stored.
std::string language_of(const Settings& s);

// The window's language as the settings file has it; the system's when it cannot be read.
std::string window_language(const AppHandle& app) noexcept;

// "N threats detected" and its body, after a scan.
std::string threats_found_title(std::string_view language, std::size_t count);
std::string threats_found_body(std::string_view language, std::string_view path);

// "Threat detected: NAME" and its body, from real-time protection.
std::string threat_detected_title(std::string_view language, std::string_view signature_name);
std::string threat_detected_body(std::string_view language, std::string_view path,
                                 std::string_view severity, bool quarantined);

// "Korvanel self-test passed" or "… FAILED" and its one-line summary.
std::string self_test_title(std::string_view language, bool passed);
std::string self_test_body(std::string_view language, std::size_t signatures, std::size_t rules,
                           std::string_view model, std::size_t passed, std::size_t total);

}  // namespace korvanel::notification_texts
