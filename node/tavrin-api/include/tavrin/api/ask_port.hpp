#pragma once
// `AskPort`: the questions to the cluster's model, the embeddings of texts and the knowledge sets
// of this device. Every operation has a default answer for a device where no model runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

// The steps of a question's answer in order; a failed question ends with its text.
using AskStream = StepChannel<v1::AskResponse>::Stream;
// One vector for each text, in the texts' order.
using EmbeddingVectors = std::vector<std::vector<float>>;
// What an embedding answers: the model that made the vectors, the vectors, and the prompt tokens
// the texts came to.
struct Embedded {
  std::string model;
  EmbeddingVectors vectors;
  std::uint32_t prompt_tokens = 0;
};

class AskPort {
 public:
  virtual ~AskPort() = default;

  // A question to the cluster's model: it runs in a task of its own; the stream is returned at
  // once.
  virtual boost::asio::awaitable<AskStream> ask(v1::AskRequest request);
  // The texts' embeddings by an embedding model of this device (`model` empty: the first one).
  virtual Later<Embedded> embeddings(std::string model, std::vector<std::string> texts);
  // The hits (JSON objects as texts) of a knowledge set of this device that answer a question; none
  // when the set is not on this device.
  virtual boost::asio::awaitable<std::optional<std::vector<std::string>>> search_knowledge(
      std::string set, std::string question);
};

}  // namespace tavrin::api
