// `velm auth check`, `velm auth login`, `velm auth set-token`.
#include <iostream>
#include <variant>

#include "app_core/cli_mode/addresses.h"
#include "app_core/cli_mode/flows.h"
#include "app_core/cli_mode/paths.h"
#include "app_core/cli_sign_in/sign_in.h"
#include "runtime/runtime.h"

namespace app_core::cli_mode {

int run_auth_check(const CliConfig& config, Console& console) {
  if (std::holds_alternative<NoAuth>(config.auth)) {
    print_no_auth_help(console.err);
    return 1;
  }
  if (const auto* session = std::get_if<DesktopSession>(&config.auth)) {
    // A desktop session is the window's to refresh: shown, not verified.
    console.out << "Auth: desktop session (" << mask_token(session->access_token) << ")\n";
    if (auto path = desktop_settings_path()) console.out << "Source: " << path->string() << "\n";
    console.out << "Status: token loaded\n";
    return 0;
  }
  const auto& token = std::get<ApiToken>(config.auth);
  console.out << "Auth: API token (" << mask_token(token.token) << ")\n";
  console.out.flush();
  net::Headers headers;
  apply_auth_headers(headers, config.auth);
  return runtime::spawn_blocking([&] {
           return cli_sign_in::report_token_probe(*config.client, config.base_url, headers, console.out);
         })
      .wait();
}

int run_auth_login(const CliConfig& config, Console& console) {
  auto settings = cli_sign_in::sign_in_settings_from_environment();
  settings.web_origin = service_origin();
  cli_sign_in::SignInIo io;
  io.out = &console.out;
  io.err = &console.err;
  io.save_token = [](const std::string& token) { return save_api_token(token); };
  return runtime::spawn_blocking([&] { return cli_sign_in::run_sign_in(settings, *config.client, io); }).wait();
}

int run_auth_set_token(const CliConfig&, const std::string& token, Console& console) {
  if (token != "-") return print_token_env_help(token, console.out);
  // "-": the token comes on standard input, out of the process list and
  // the shell's history.
  auto read = cli_sign_in::read_token_from(std::cin);
  if (!read) {
    console.err << read.error() << "\n";
    return 1;
  }
  return print_token_env_help(*read, console.out);
}

}  // namespace app_core::cli_mode
