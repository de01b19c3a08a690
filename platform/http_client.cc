#include "platform/http_client.h"

namespace http {

Client::Client(ClientOptions options) : options_(std::move(options)) {
  init_transport();
}

base::rt::Task<base::Result<Response>> send_on_blocking_pool(std::shared_ptr<const Client> client,
                                                             Request request) {
  base::rt::Runtime& runtime = co_await base::rt::current_runtime();
  // A named awaiter: g++ 12 destroys a temporary one twice when the task is destroyed while
  // it waits (runtime shutdown).
  auto call = runtime.spawn_blocking(
      [client = std::move(client), request = std::move(request)] { return client->send(request); });
  co_return co_await call;
}

}  // namespace http
