// What the small headless test apps (game files, self-update) share: the
// launcher's identifier, a blank index.html for window "main", which may
// listen to events, and an event loop on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/headless.h"

namespace testsupport {

// Adds the identifier, index.html and main's event-listen grant to `ctx`.
void add_main_window(framework::Context& ctx);

// Builds `b` on `backend` with window "main", runs its event loop on `loop`
// and waits (10 s at most) for main's page. Throws, naming `what`, when the
// app cannot be built.
std::unique_ptr<framework::App> run_main_window_app(
    framework::Builder& b, const framework::Context& ctx,
    const std::shared_ptr<framework::headless::HeadlessBackend>& backend, std::thread& loop,
    const std::string& what);

// Listens for `event` in window "main". A refusal ends the app's loop before
// it throws, so a failing set-up never leaves a joinable thread behind.
void listen_on_main(framework::headless::HeadlessBackend& backend, const framework::AppHandle& app,
                    std::thread& loop, const std::string& event);

}  // namespace testsupport
