#pragma once
// Embeddings: the texts turned into vectors by an embedding model of this device's own store.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/api/ask_port.hpp"
#include "tavrin/store/model_store.hpp"

namespace tavrin::service::ask {

// The embeddings of `texts` by the named model (empty: the store's first that embeds); none
// without a store.
boost::asio::awaitable<api::Answer<api::Embedded>> embeddings(
    std::shared_ptr<store::ModelStore> models, std::string model, std::vector<std::string> texts);

}  // namespace tavrin::service::ask
