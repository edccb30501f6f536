// OCR languages of the operating system's engine: whether its installed
// recognizers cover a request, and their installation. Windows adds OCR
// languages as capabilities through an elevated PowerShell script; that
// facility does not exist on Linux, where the installation reports so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_core/ocr/records.h"
#include "runtime/result.h"

namespace app_core::ocr {

// The part of a tag before its first "-" (the whole tag without one).
std::string_view language_base(std::string_view tag);

// True when every requested tag's base equals (byte for byte) the base of
// some installed tag; false for an empty request or no installed tags.
bool all_languages_installed(const std::vector<std::string>& installed, const std::vector<std::string>& requested);

// The capability tags to install for a request, in order, each once; tags
// whose base is not 2 to 8 ASCII letters are left out.
std::vector<std::string> ocr_capability_tags(const std::vector<std::string>& requested);

// The PowerShell condition selecting one language's OCR capabilities; the
// tag sits in a single-quoted string with every single-quote character doubled.
std::string ocr_capability_clause(std::string_view capability_tag);

// The one-line install script for a list of capability tags.
std::string ocr_install_script(const std::vector<std::string>& capability_tags);

// Installs the OCR languages of a request and reports the recognizers
// present afterwards. Blocks its thread. An empty install list answers
// "nothing to install"; otherwise the elevated run is needed, which fails
// here with "Failed to launch elevated install: ...".
runtime::Result<OcrLanguageInstallResult> install_ocr_languages_elevated(const std::vector<std::string>& requested);

// Command "install_windows_ocr_languages": key `languages` (absent or null:
// "zh-Hans", "en-US").
runtime::Result<OcrLanguageInstallResult> install_windows_ocr_languages(std::optional<std::vector<std::string>> languages);

// Command "open_windows_ocr_settings": the system's language settings page.
runtime::Result<void> open_windows_ocr_settings();

}  // namespace app_core::ocr
