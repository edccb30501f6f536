// `velm upgrade`'s download and signature check of a 200 MB release, served
// by a local nginx on 127.0.0.1, against the same work done by the usual
// tools: `curl -o` and then `minisign -V` on the downloaded file.
//
// The subject stops after the verification: its installation folder does
// not exist, so the verified file is kept and reported, as for an
// installation that is not ours to replace. Both sides' files are removed
// between rounds. Goal: ratio at most 1.1.
//
//   upgrade_bench [size in MiB, default 200] [rounds, default and at least 9]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app_core/self_update/commands.h"
#include "net/local_nginx.h"
#include "support/minisign_keys.h"
#include "support/ratio.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : bench_support::kMinRounds;
  test_support::TempDir work("velmora-upgrade-bench");
  const fs::path root = work.path() / "www";
  fs::create_directories(root / "files");
  fs::create_directories(root / "desktop-releases");

  std::string bytes(mib << 20, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    auto v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  std::ofstream(root / "files" / "velmora-linux-x86_64.tar.gz", std::ios::binary) << bytes;
  test_support::TestMinisignKey key;
  const std::string sig = key.sign(bytes, "timestamp:1\tversion:9.0.0");
  bytes.clear();
  bytes.shrink_to_fit();
  std::ofstream(work.path() / "key.pub") << key.public_key_file();
  std::ofstream(work.path() / "release.minisig") << sig;

  bench_support::LocalNginx nginx(work.path() / "nginx", root);
  const std::string artifact_url = nginx.url("/files/velmora-linux-x86_64.tar.gz");
  std::ofstream(root / "desktop-releases" / "latest.json")
      << test_support::release_manifest("9.0.0", "linux-x86_64", artifact_url, test_support::base64(sig));

  app_core::self_update::UpdateSettings s;
  s.manifest_url = nginx.url("/desktop-releases/latest.json");
  s.public_key = test_support::base64(key.public_key_file());
  s.current_version = "1.0.0";
  s.temp_dir = work.path() / "subject";
  s.install_dir = work.path() / "no-installation";
  s.executable_name = "velmora";
  fs::create_directories(s.temp_dir);
  const fs::path peer_file = work.path() / "peer.tar.gz";

  auto subject = [&] {
    std::ostringstream out, err;
    app_core::self_update::run_upgrade(s, out, err);
    if (err.str().find("The verified release is at ") == std::string::npos) {
      std::fprintf(stderr, "upgrade did not verify the release:\n%s\n", err.str().c_str());
      std::exit(1);
    }
    fs::remove_all(s.temp_dir);
    fs::create_directories(s.temp_dir);
  };
  const std::string peer_cmd = "curl -s -f -o '" + peer_file.string() + "' '" + artifact_url +
                               "' && minisign -Vq -p '" + (work.path() / "key.pub").string() + "' -m '" +
                               peer_file.string() + "' -x '" + (work.path() / "release.minisig").string() + "'";
  auto peer = [&] {
    if (std::system(peer_cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl + minisign failed\n");
      std::exit(1);
    }
    fs::remove(peer_file);
  };
  subject();  // warm both: page cache, nginx, connection set-up
  peer();
  std::printf("release of %zu MiB from nginx on 127.0.0.1\n", mib);
  bench_support::compare_and_print("velm upgrade (download + verify)", "curl -o + minisign -V", rounds, subject, peer,
                                   bench_support::time_at_most(1.1));
  return 0;
}
