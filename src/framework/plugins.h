// The framework's plugins: single instance, deep links, notifications, the
// self-updater's configuration holder, and navigation filters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"

namespace framework {

// A second start hands its whole command line (program path first) and its
// working folder to the running instance and ends with code 0; the callback
// runs on the running instance's main thread. When no instance answers, this
// start becomes the running instance.
std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>
        callback);

// Applies the deep-link argument rule to the process's command line at start.
std::unique_ptr<Plugin> deep_link_plugin();

// Toasts for pages ("plugin:notification|notify").
std::unique_ptr<Plugin> notification_plugin();

// Holds the self-updater's configuration; its page commands are granted to nobody.
std::unique_ptr<Plugin> updater_plugin();

// A plugin that has nothing but a navigation hook.
std::unique_ptr<Plugin> navigation_plugin(std::string name,
                                          std::function<bool(const NavigationRequest& request)> hook);

}  // namespace framework
