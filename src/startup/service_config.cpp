/*
 * Fills the service configuration from the build_config constants, copying each into a string of
 * its own, so the addresses are fixed when the program is built. run() passes the result to
 * build_app, while a test can put other values in BuildOptions.
 */
#include "startup/run.h"

#include "build_config.h"

namespace mavren {

ServiceConfig production_service_config() {
  ServiceConfig c;
  c.site_url = std::string(build_config::SITE_URL);
  c.api_url = std::string(build_config::API_URL);
  c.steam_web_api_url = std::string(build_config::STEAM_WEB_API_URL);
  c.steam_download_host = std::string(build_config::STEAM_DOWNLOAD_HOST);
  c.steam_image_hosts = {std::string(build_config::STEAM_IMAGE_HOST),
                         std::string(build_config::STEAM_IMAGE_HOST_2)};
  c.discord_app_id = std::string(build_config::DISCORD_APP_ID);
  c.updater_pubkey = std::string(build_config::UPDATER_PUBKEY);
  c.installer_runner = std::string(build_config::INSTALLER_RUNNER);
  c.font_publisher_hosts = {std::string(build_config::FONT_RAW_FILE_HOST),
                            std::string(build_config::FONT_CLASSIC_SITE_HOST)};
  return c;
}

}  // namespace mavren
