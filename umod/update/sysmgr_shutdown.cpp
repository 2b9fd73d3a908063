// Having the system manager shut the system, or one node, down in order,
// and turning its refusals into operator messages.
#include <stdio.h>
#include <string.h>

#include <string>

#include "mcall_records.h"
#include "status_text.h"
#include "update_cluster.h"

namespace {

// Highest TOC version that counts as a downgrade target.
constexpr int kLastDowngradeToc = 25;

// Truncates to len - 1 characters and always terminates the result; a null or zero-length buffer
// is left alone, so callers may decline the text.
void copy_text(char *to, size_t len, const char *from)
{
    if (to == nullptr || len == 0)
        return;
    snprintf(to, len, "%s", from);
}

} // namespace

extern "C" {

// Returns the status of qelcall, 0 meaning success. err_txt is written only on failure, so a
// caller must not read it after a 0. Node 3 with toc_version 25 logs "Requesting node shutdown.
// Node: 3 TOC Version set to: 25".
int mcall_shutdown(int node, int toc_version, int switch_root, char *err_txt, size_t len)
{
    char announce[256];
    std::string text = node == NODESHUTDOWN_ALL_NODES ? "Requesting system shutdown." : "Requesting node shutdown.";
    if (node != NODESHUTDOWN_ALL_NODES)
        text += " Node: " + std::to_string(node);
    if (toc_version != 0)
        text += " TOC Version set to: " + std::to_string(toc_version);
    snprintf(announce, sizeof announce, "%s", text.c_str());
    ulog_message("%s", announce);

    auto *call = reinterpret_cast<nodedown_t *>(mcall_alloc(MC_NODESHUTDOWN, sizeof(nodedown_t)));
    call->ndid = (qel_u32)node;
    call->type = CL_SYS_REBOOT;
    call->is_update = 1;
    call->nd_switch_root = (qel_u32)switch_root;
    // Zero means no TOC version was requested, so the field is not assigned, just as the
    // announcement omits it.
    if (toc_version != 0)
        call->toc_ver = (qel_u32)toc_version;
    status_t status = qelcall(reinterpret_cast<mcall_t **>(&call));
    // The error text lives inside the call record and has to be copied out before the record is
    // freed.
    if (status != 0)
        copy_text(err_txt, len, call->hdr.mc_ertxt);
    mcall_free(call);
    return status;
}

// The refusal is recognised by its wording alone, so a change to that phrase would send it to the
// generic branch with the raw status.
void display_sysmgr_failure(const char *mc_ertxt, int status)
{
    if (strstr(mc_ertxt, "System manager is still initializing") != nullptr)
        ulog_message("The system manager refused to shut down the system due to it not having fully\n"
                     "started.  Verify this with 'showsysmgr', then re-run update with\nthe %s option.",
                     from_cli ? "-nosysmgr" : "--nosysmgr");
    else
        ulog_message("There was an error in trying to get the system manager to reboot the system.\n"
                     "Status: 0x%02x\n%s\n",
                     status, mc_ertxt);
}

int mangler_shutdown(int old_toc_version, int toc_version)
{
    if (!mangler_isup)
        return 0;

    // A target of 25 runs this query and 26 skips it; preserved data stops the shutdown with a
    // return of 1.
    if (toc_version <= kLastDowngradeToc) {
        auto *call = reinterpret_cast<pshow_ld_t *>(mcall_alloc(MCLD_PSHOW, sizeof(pshow_ld_t)));
        status_t status = qelcall(reinterpret_cast<mcall_t **>(&call));
        if (status == 0 && call->pshow_ld_count != 0) {
            ulog_message("The system currently has preserved data.\nThis must be resolved before the\n"
                         "downgrade can be performed.");
            mcall_free(call);
            return 1;
        }
        // TE_INVALID does not block the shutdown; any other failure is reported and returned
        // before sysmgr is asked to stop.
        if (status != 0 && status != TE_INVALID) {
            display_sysmgr_failure(call->hdr.mc_ertxt, status);
            mcall_free(call);
            return status;
        }
        mcall_free(call);
    }

    ulog_message("Shutting down sysmgr.");
    // Going from 30 to 25 logs a conversion; equal versions, or a zero on either side, log the
    // plain message. Only the log differs, since toc_version is passed on either way.
    if (old_toc_version != toc_version && old_toc_version != 0 && toc_version != 0)
        ulog_message("System manager toc conversion requested from current version %d to version %d",
                     old_toc_version, toc_version);
    else
        ulog_message("System manager is told to prepare for shutdown.");

    char text[256];
    int status = mcall_shutdown(NODESHUTDOWN_ALL_NODES, toc_version, 0, text, sizeof text);
    if (status != 0)
        display_sysmgr_failure(text, status);
    ulog_message("Finished shutting down sysmgr.");
    return status;
}

} // extern "C"
