#include "semantic/context_search.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "textsearch/searcher.h"

namespace semantic {
namespace {

using Clock = std::chrono::steady_clock;
using http::json;

// The member names of one route's reply.
struct ReplyNames {
  const char* code;
  const char* status;
  const char* result;
  const char* cost;
  const char* embedding_cost;
  bool joins_context;  // "/searchContext" carries the hits as one text
};

constexpr ReplyNames kSearchNames{"code", "status", "result_items", "cost", "embedding_cost", false};
constexpr ReplyNames kContextNames{"Code", "Message", "Context", "Cost", "EmbeddingCost", true};

std::string milliseconds_since(Clock::time_point start, Clock::time_point end) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()) +
         " ms";
}

// The hits' texts in rank order, one per line; "" when there are none.
std::string join_contexts(const json& hits) {
  std::string text;
  if (!hits.is_array()) return text;
  for (const auto& hit : hits) {
    if (!text.empty()) text += '\n';
    text += hit.at("context").get<std::string>();
  }
  return text;
}

// The integer member `name` of `body`, or `fallback` when absent. A number outside the int32 range,
// a fraction or anything not a number is refused with an exception whose text is the reply's.
int32_t int32_member(const json& body, const char* name, int32_t fallback) {
  if (!body.contains(name)) return fallback;
  const json& value = body.at(name);
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  bool in_range = false;
  if (value.is_number_unsigned()) {
    in_range = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    in_range = v >= kMin && v <= kMax;
  } else if (value.is_number_float()) {
    // Only a whole number that fits: converting anything else to an integer is undefined.
    double v = value.get<double>();
    in_range = std::isfinite(v) && v == std::trunc(v) && v >= kMin && v <= kMax;
    if (in_range) return static_cast<int32_t>(v);
  } else {
    return value.get<int32_t>();  // throws the library's type error, as for any other member
  }
  if (!in_range) {
    throw std::out_of_range(std::string("\"") + name + "\" must be a whole number from " +
                            std::to_string(kMin) + " to " + std::to_string(kMax));
  }
  return value.get<int32_t>();
}

// Refuses a question beyond the search's bounds (they keep a request's memory to a few MB): the
// exception's text is the reply's status.
void check_query_size(const std::string& query) {
  if (query.size() > kMaxQueryBytes) {
    throw std::length_error("query is too long: " + std::to_string(query.size()) +
                            " bytes, at most " + std::to_string(kMaxQueryBytes) + " are accepted");
  }
  size_t terms = Searcher::countTerms(query);
  if (terms > kMaxQueryTerms) {
    throw std::length_error("query has too many search terms: " + std::to_string(terms) +
                            ", at most " + std::to_string(kMaxQueryTerms) + " are accepted");
  }
}

// Puts the fused hits in the reply. "/searchContext" carries their texts as one text in
// "Context", and beside it in "Sources" the rest of each hit (all but "context"), in the same
// rank order: an empty array when there are none.
void set_result(json& reply, const ReplyNames& names, json hits) {
  if (!names.joins_context) {
    reply[names.result] = std::move(hits);
    return;
  }
  reply[names.result] = join_contexts(hits);
  json sources = json::array();
  if (hits.is_array()) {
    for (json& hit : hits) {
      hit.erase("context");
      sources.push_back(std::move(hit));
    }
  }
  reply["Sources"] = std::move(sources);
}

json hybrid_search(TextIndexes& indexes, const VdbEngines& engines, const ReplyNames& names,
                   const http::Request& req) {
  const Clock::time_point arrived = Clock::now();
  json reply;
  try {
    json body = json::parse(req.body);
    if (!http::has_member(body, "query")) {
      reply[names.code] = 401;
      reply[names.status] = "query field is required!";
      return reply;
    }
    // A too large question is refused before it is copied, embedded or parsed.
    const json& query_member = body.at("query");
    if (query_member.is_string()) check_query_size(query_member.get_ref<const std::string&>());
    std::string query = query_member.get<std::string>();
    int topn = int32_member(body, "topn", 10);
    bool is_private = body.contains("is_private") ? body.at("is_private").get<bool>() : false;

    auto fallback = [&](const std::string& status) {
      json hits = indexes.search_all_fields(query, is_private, topn, {}, "50%");
      reply[names.code] = 200;
      reply[names.status] = status;
      set_result(reply, names, std::move(hits));
      return reply;
    };

    std::shared_ptr<VectorEngine> engine =
        engines.find(is_private ? kVarnellePrivateVecDB : kVarnelleVecDB);
    if (!engine) return fallback("vdb engine not exist!");
    VectorRanking ranking = engine->rank(query, topn);
    if (!ranking.failure.empty()) {
      if (names.joins_context && ranking.failure == "Embedding server not ready!") {
        std::cerr << "embedding server not ready!" << std::endl;
      }
      return fallback(ranking.failure);
    }
    json hits = indexes.search_all_fields(query, is_private, topn, ranking.ids, "50%");
    reply[names.code] = 200;
    set_result(reply, names, std::move(hits));
    reply[names.cost] = milliseconds_since(arrived, Clock::now());
    reply[names.embedding_cost] = milliseconds_since(arrived, ranking.embedding_done);
  } catch (const std::exception& e) {
    reply = json::object();
    reply[names.code] = 407;
    reply[names.status] = e.what();
  }
  return reply;
}

}  // namespace

void handle_search(TextIndexes& indexes, const VdbEngines& engines, const http::Request& req,
                   http::Response& res) {
  http::send_json(res, hybrid_search(indexes, engines, kSearchNames, req));
}

void handle_search_context(TextIndexes& indexes, const VdbEngines& engines,
                           const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  http::send_json(res, hybrid_search(indexes, engines, kContextNames, req));
}

namespace {

json body_too_long(const ReplyNames& names, const http::Request& req) {
  json reply;
  reply[names.code] = 407;
  reply[names.status] = "query is too long: the request has " +
                        req.get_header_value("Content-Length") + " bytes, at most " +
                        std::to_string(kMaxSearchBodyBytes) + " are accepted";
  return reply;
}

}  // namespace

void refuse_search_body(const http::Request& req, http::Response& res) {
  http::send_json(res, body_too_long(kSearchNames, req));
}

void refuse_search_context_body(const http::Request& req, http::Response& res) {
  http::allow_any_origin(res);
  http::send_json(res, body_too_long(kContextNames, req));
}

void handle_init(ZoteroDataDir& zotero_data_dir, const http::Request& req, http::Response& res) {
  json reply;
  try {
    json body = json::parse(req.body);
    if (http::has_member(body, "zotero_data_dir")) {
      zotero_data_dir.set(body.at("zotero_data_dir").get<std::string>());
    }
    reply = http::envelope(200, "Success!");
  } catch (const std::exception& e) {
    reply = http::envelope(402, e.what());
  }
  http::send_json(res, reply);
}

}  // namespace semantic
