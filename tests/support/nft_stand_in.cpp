// Preloaded into daemons under test that share the machine's network namespace: it takes
// the place of libnftables, so that their table never reaches the machine's ruleset.
// Every script succeeds, except one naming the text in TARVO_NFT_STAND_IN_REFUSE, which
// fails as the kernel's refusal would. TARVO_NFT_STAND_IN_LOG names a file that receives
// each script.
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

struct nft_ctx {
    const char* error;
};

nft_ctx* nft_ctx_new(unsigned /*flags*/) {
    return new nft_ctx{""};
}

void nft_ctx_free(nft_ctx* ctx) {
    delete ctx;
}

int nft_ctx_buffer_output(nft_ctx* /*ctx*/) {
    return 0;
}

int nft_ctx_buffer_error(nft_ctx* /*ctx*/) {
    return 0;
}

const char* nft_ctx_get_output_buffer(nft_ctx* /*ctx*/) {
    return "";
}

const char* nft_ctx_get_error_buffer(nft_ctx* ctx) {
    return ctx->error;
}

int nft_run_cmd_from_buffer(nft_ctx* ctx, const char* buf) {
    // NOLINTBEGIN(concurrency-mt-unsafe): the daemon runs one script at a time
    if (const char* log = std::getenv("TARVO_NFT_STAND_IN_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fputs(buf, f);
            std::fclose(f);
        }
    }
    const char* refuse = std::getenv("TARVO_NFT_STAND_IN_REFUSE");
    // NOLINTEND(concurrency-mt-unsafe)
    if (refuse != nullptr && *refuse != '\0' && std::strstr(buf, refuse) != nullptr) {
        ctx->error = "Error: Could not process rule: Operation not permitted\n";
        return -1;
    }
    ctx->error = "";
    return 0;
}

}  // extern "C"
