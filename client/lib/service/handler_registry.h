// The table of local request actions: which handler serves each of the twenty actions the desktop
// app and the tools send. Filled once at start-up, on the main thread, before the first request.
#pragma once

class ServiceCommandDispatcher;

// Adds the prototype handler of every action to `dispatcher`.
void registerServiceHandlers(ServiceCommandDispatcher& dispatcher);
