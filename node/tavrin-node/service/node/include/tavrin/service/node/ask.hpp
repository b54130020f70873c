#pragma once
// The road of a question: the ask entry of the backend, the routing of a question to a head of
// the model's plan (one path, or several that vote), the head's side of the ask protocol, and the
// admission and run of a question on this device's head.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/node/step_stream.hpp"
#include "tavrin/service/plans/run_state.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::service::node {

class NodeService;

// A question's step channel: `AskResponse` steps, or a failure text as the last item.
using AskSteps = StepChannel<v1::AskResponse>;
using AskSender = AskSteps::Sender;

// The Ask operation: routes the question in a task of its own; the stream reads on `reader`.
AskStream ask(std::shared_ptr<NodeService> service, v1::AskRequest request, boost::asio::any_io_executor reader);

// Admits one question on this device's head (the asker's key, tokens and rights against one copy
// of the agreed state), runs it on the head and records the tokens it spent; gives the tokens
// charged (prompt plus generated) or the refusal or run failure, whose text goes to the asker.
// The steps go to `steps`, which is dropped on every way out.
boost::asio::awaitable<Result<std::uint64_t>> admit_ask(std::shared_ptr<NodeService> service, NodeId asker,
                                                        v1::AskRequest request, AskSender steps,
                                                        std::shared_ptr<plans::HeadEntry> head);

// Publishes the plan that places nothing (StopModel).
boost::asio::awaitable<Answer<v1::StopModelResponse>> stop_model(std::shared_ptr<NodeService> service);

// The embeddings of texts by an embedding model of this device's store.
boost::asio::awaitable<Answer<EmbeddingVectors>> embeddings(std::shared_ptr<NodeService> service, std::string model,
                                                            std::vector<std::string> texts);

}  // namespace tavrin::service::node
