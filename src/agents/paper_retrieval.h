// The agent's retrieval over the service's vector store: a paper is indexed the first time a task
// asks about it (its real page texts read through the extraction pool, chunked by sentences and
// embedded with request style B into a paper engine named by its item key); then the question is
// embedded and the paper's engine searched.
#pragma once

#include <memory>

#include "agents/agent_tasks.h"
#include "ingest/extraction_pool.h"
#include "semantic/embedding.h"
#include "semantic/vdb_engines.h"

namespace agents {

class VectorPaperRetrieval : public PaperRetrieval {
 public:
  // Each owner must outlive the object.
  VectorPaperRetrieval(ingest::ExtractionPool& extraction_pool, VdbEngines& vdb_engines,
                       std::shared_ptr<const semantic::EmbeddingService> embedding)
      : extraction_pool_(extraction_pool),
        vdb_engines_(vdb_engines),
        embedding_(std::move(embedding)) {}

  // Fails, with the reason for the user, when the embedding server is not running, the paper's
  // file cannot be read or holds no text, no engine can be made for it, the question gets no
  // usable vector, the search fails, or the paper's engine holds no passage. A paper is read
  // before its engine is created, so a file that cannot be read leaves no empty engine behind.
  Retrieval retrieve(const AgentProcessingDoc& paper, const std::string& question) override;

 private:
  ingest::ExtractionPool& extraction_pool_;
  VdbEngines& vdb_engines_;
  std::shared_ptr<const semantic::EmbeddingService> embedding_;
};

}  // namespace agents
