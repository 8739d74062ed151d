// The service addresses that modules receive. The program's start-up builds
// one from the compiled-in build settings (startup/run.h); tests build their
// own with loopback values. Modules never read build_config directly. A plain
// value: copy it freely, on any thread.
#pragma once

#include <string>
#include <vector>

namespace mavren {

struct ServiceConfig {
  std::string site_url;                        // "https://mavren.example", no trailing slash
  std::string api_url;                         // "https://api.mavren.example"
  std::string steam_web_api_url;               // "https://api.steampowered.com"
  std::string steam_download_host;             // the host workshop files are served from (exact)
  std::vector<std::string> steam_image_hosts;  // the two hosts of workshop previews (exact)
  std::string discord_app_id;                  // numeric text
  std::string updater_pubkey;                  // base64 of a minisign public-key file
  std::string installer_runner;                // the POSIX stand-in's installer runner; empty: none
  std::string ca_file;                         // extra CA bundle for TLS (tests); empty = system store
  std::vector<std::string> connect_to;         // curl CURLOPT_CONNECT_TO entries (tests)
  std::string font_catalog;  // the font catalog's JSON text (tests); empty = the embedded one
  // FONT_PUBLISHER_HOSTS: the hosts a font download's redirect may lead to
  // (the raw-file host of the Panorama fonts, the classic font site).
  std::vector<std::string> font_publisher_hosts;
};

}  // namespace mavren
