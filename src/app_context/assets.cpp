/*
 * Turns the compiled page table into the framework's embedded assets and supplies the Brotli
 * decoder that the framework calls on every read. Each page file contributes its path, its stored
 * bytes and its MIME type; HTML pages also get a hash entry. decode_brotli inflates one stream
 * through a fixed stack buffer.
 */
#include <brotli/decode.h>

#include <cstdint>
#include <memory>

#include "app_context/app_context.h"
#include "app_context/page_assets.h"

namespace marrowby::app_context {

Result<std::string> decode_brotli(std::string_view stored) {
  // The unique_ptr destroys the decoder state on every return path, including the error paths.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail(failed_to("decompress embedded asset", "out of memory"));

  std::string out;
  std::uint8_t buffer[4096];
  const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // What the call wrote is appended before the result is examined, so the output of the final
    // call is kept.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Data after the end of the stream is treated as an error rather than ignored.
        if (available_in != 0) return fail(failed_to("decompress embedded asset", "trailing bytes after the stream"));
        return out;
      // The buffer was full; loop again to drain more output from the same input position.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      // All the input is given at once, so a request for more input means the stream ends early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail(failed_to("decompress embedded asset", "truncated stream"));
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(
            failed_to("decompress embedded asset", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
    }
  }
}

framework::EmbeddedAssets embedded_page_assets() {
  framework::EmbeddedAssets assets;
  for (const PageFile& f : page_files()) {
    assets.files.push_back(framework::EmbeddedAsset{
        std::string(f.path), std::string_view(reinterpret_cast<const char*>(f.stored), f.stored_size),
        std::string(f.mime)});
    // Each HTML page gets an empty hash list of its own; only the global list carries the script
    // hashes.
    if (f.mime == "text/html") assets.page_hashes[std::string(f.path)] = {};
  }
  for (std::string_view h : page_script_hashes())
    assets.global_hashes.push_back(framework::CspHash{framework::CspHashKind::script, std::string(h)});
  assets.decode = decode_brotli;
  return assets;
}

}  // namespace marrowby::app_context
