// Serves a folder at "/" on 127.0.0.1 the way the system serves its temporary
// folder (cache age 3600 s, byte ranges), until SIGINT or SIGTERM.
// Usage: bench_httpserver FOLDER PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpserver/WebServer.h"
#include "httpserver/WebServerLog.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER PORT\n", argv[0]);
        return 2;
    }
    WebServer::setLogLevel(kWebServerLoggingLevel_Error);
    WebServer server;
    server.addGETHandlerForBasePath("/", argv[1], std::nullopt, 3600, true);
    WebServerOptions options{{kWebServerOption_Port, static_cast<std::int64_t>(std::atoi(argv[2]))},
                             {kWebServerOption_BindToLocalhost, true},
                             {kWebServerOption_MaxPendingConnections, static_cast<std::int64_t>(4096)}};
    WebServerError error;
    if (!server.runWithOptions(options, &error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.description().c_str());
        return 1;
    }
    return 0;
}
