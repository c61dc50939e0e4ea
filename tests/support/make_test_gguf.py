#!/usr/bin/python3
"""Makes small random-weight GGUF models that llama.cpp's llama-server loads, for tests.

The weights are random, so the models mean nothing: tests that use them check ids, shapes,
persistence and plumbing, never the quality of an answer or of a ranking.

Usage (Debian's python3 with python3-numpy; llama.cpp's gguf-py from the source tree that
scripts/llama-server.sh caches):

    SRC=$(bash scripts/llama-server.sh source)
    PYTHONPATH=$SRC/gguf-py /usr/bin/python3 tests/support/make_test_gguf.py embedding OUT.gguf
    PYTHONPATH=$SRC/gguf-py /usr/bin/python3 tests/support/make_test_gguf.py chat OUT.gguf

    embedding  a BERT-shaped sentence-embedding model with 768-value outputs (mean pooling) and the
               BERT word-piece vocabulary; serve it with
               `llama-server -m OUT.gguf --embedding --port N` ("/v1/embeddings", "/embedding").
    chat       a tiny Qwen2-shaped chat model with the Qwen2 vocabulary and its ChatML template;
               serve it with `llama-server -m OUT.gguf --port N` ("/v1/chat/completions"). It
               answers gibberish, quickly.

Options: --vocab-dir DIR (default: $PYTHONPATH's llama.cpp tree + /models, i.e. the folder holding
ggml-vocab-bert-bge.gguf and ggml-vocab-qwen2.gguf), --seed N (default 7). The output is written
to a temporary name and renamed into place, so a reader never sees half a model.
"""

import argparse
import os
import sys

import numpy as np

try:
    import gguf
except ImportError:
    sys.exit("make_test_gguf.py: put llama.cpp's gguf-py on PYTHONPATH "
             "(PYTHONPATH=$(bash scripts/llama-server.sh source)/gguf-py)")


def default_vocab_dir():
    # gguf-py lives in <llama.cpp>/gguf-py; the vocabularies in <llama.cpp>/models.
    gguf_py = os.path.dirname(os.path.dirname(os.path.abspath(gguf.__file__)))
    return os.path.join(os.path.dirname(gguf_py), "models")


def copy_tokenizer(writer, vocab_path):
    """Copies every tokenizer.* key of a vocabulary-only GGUF file into `writer`."""
    reader = gguf.GGUFReader(vocab_path)
    for name, field in reader.fields.items():
        if not name.startswith("tokenizer."):
            continue
        main_type = field.types[0]
        if main_type == gguf.GGUFValueType.ARRAY:
            writer.add_key_value(name, field.contents(), main_type, field.types[-1])
        else:
            writer.add_key_value(name, field.contents(), main_type)
    return reader


def vocab_size(reader):
    return len(reader.fields["tokenizer.ggml.tokens"].data)


class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def normal(self, *shape, scale=0.02):
        # numpy shape (rows, cols) is GGUF shape {cols, rows}: pass (out, in) for a matrix.
        return (self.rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float16)

    @staticmethod
    def ones(n):
        return np.ones(n, dtype=np.float32)

    @staticmethod
    def zeros(n):
        return np.zeros(n, dtype=np.float32)


def make_embedding(out, vocab_dir, seed):
    arch = "bert"
    n_embd, n_layer, n_head, n_ff, n_ctx = 768, 2, 12, 1536, 8192
    writer = gguf.GGUFWriter(out, arch)
    reader = copy_tokenizer(writer, os.path.join(vocab_dir, "ggml-vocab-bert-bge.gguf"))
    n_vocab = vocab_size(reader)
    writer.add_name("quilldex-test-embedding")
    writer.add_block_count(n_layer)
    writer.add_context_length(n_ctx)
    writer.add_embedding_length(n_embd)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_layer_norm_eps(1e-12)
    writer.add_causal_attention(False)
    writer.add_pooling_type(gguf.PoolingType.MEAN)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    w = Weights(seed)
    writer.add_tensor("token_embd.weight", w.normal(n_vocab, n_embd, scale=1.0))
    # Added to activations as a row view: must be f32.
    writer.add_tensor("token_types.weight", w.normal(2, n_embd).astype(np.float32))
    writer.add_tensor("position_embd.weight", w.normal(n_ctx, n_embd))
    writer.add_tensor("token_embd_norm.weight", w.ones(n_embd))
    writer.add_tensor("token_embd_norm.bias", w.zeros(n_embd))
    for i in range(n_layer):
        p = f"blk.{i}."
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(p + name + ".weight", w.normal(n_embd, n_embd))
            writer.add_tensor(p + name + ".bias", w.zeros(n_embd))
        writer.add_tensor(p + "attn_output_norm.weight", w.ones(n_embd))
        writer.add_tensor(p + "attn_output_norm.bias", w.zeros(n_embd))
        writer.add_tensor(p + "ffn_up.weight", w.normal(n_ff, n_embd))
        writer.add_tensor(p + "ffn_up.bias", w.zeros(n_ff))
        writer.add_tensor(p + "ffn_down.weight", w.normal(n_embd, n_ff))
        writer.add_tensor(p + "ffn_down.bias", w.zeros(n_embd))
        writer.add_tensor(p + "layer_output_norm.weight", w.ones(n_embd))
        writer.add_tensor(p + "layer_output_norm.bias", w.zeros(n_embd))
    return writer


def make_chat(out, vocab_dir, seed):
    arch = "qwen2"
    n_embd, n_layer, n_head, n_head_kv, n_ff, n_ctx = 64, 2, 4, 2, 128, 32768
    writer = gguf.GGUFWriter(out, arch)
    reader = copy_tokenizer(writer, os.path.join(vocab_dir, "ggml-vocab-qwen2.gguf"))
    n_vocab = vocab_size(reader)
    writer.add_name("quilldex-test-chat")
    writer.add_block_count(n_layer)
    writer.add_context_length(n_ctx)
    writer.add_embedding_length(n_embd)
    writer.add_feed_forward_length(n_ff)
    writer.add_head_count(n_head)
    writer.add_head_count_kv(n_head_kv)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    w = Weights(seed)
    head_dim = n_embd // n_head
    n_embd_kv = head_dim * n_head_kv
    writer.add_tensor("token_embd.weight", w.normal(n_vocab, n_embd))  # also the output matrix
    writer.add_tensor("output_norm.weight", w.ones(n_embd))
    for i in range(n_layer):
        p = f"blk.{i}."
        writer.add_tensor(p + "attn_norm.weight", w.ones(n_embd))
        writer.add_tensor(p + "attn_q.weight", w.normal(n_embd, n_embd))
        writer.add_tensor(p + "attn_q.bias", w.zeros(n_embd))
        writer.add_tensor(p + "attn_k.weight", w.normal(n_embd_kv, n_embd))
        writer.add_tensor(p + "attn_k.bias", w.zeros(n_embd_kv))
        writer.add_tensor(p + "attn_v.weight", w.normal(n_embd_kv, n_embd))
        writer.add_tensor(p + "attn_v.bias", w.zeros(n_embd_kv))
        writer.add_tensor(p + "attn_output.weight", w.normal(n_embd, n_embd))
        writer.add_tensor(p + "ffn_norm.weight", w.ones(n_embd))
        writer.add_tensor(p + "ffn_gate.weight", w.normal(n_ff, n_embd))
        writer.add_tensor(p + "ffn_up.weight", w.normal(n_ff, n_embd))
        writer.add_tensor(p + "ffn_down.weight", w.normal(n_embd, n_ff))
    return writer


def main():
    parser = argparse.ArgumentParser(description="Random-weight GGUF models for tests.")
    parser.add_argument("kind", choices=("embedding", "chat"))
    parser.add_argument("out")
    parser.add_argument("--vocab-dir", default=None)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    vocab_dir = args.vocab_dir or default_vocab_dir()
    tmp = f"{args.out}.tmp.{os.getpid()}"
    make = make_embedding if args.kind == "embedding" else make_chat
    writer = make(tmp, vocab_dir, args.seed)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
