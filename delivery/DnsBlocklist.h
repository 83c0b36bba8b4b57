#pragma once
// The DNS blocklist look-up behind APP_check_spamhaus_zen (server/Blocklist.h).
//
// The address is asked for as <reversed address>.<zone> (A record); an
// answer 127.0.0.x names the list: 2 SBL, 3 CSS, 4-8 XBL, 10-11 PBL, each
// counted only while its SPAMHAUS_ZEN_CHK_* switch is on. Any other answer,
// no answer or a failure means "not listed". The zone is the setting
// SPAMHAUS_ZEN_ZONE (default "zen.spamhaus.org").
//
// Look-ups run on worker threads, side by side up to a bound (16), each a
// single try of at most 2 s; answers are kept for 5 minutes (at most 4096
// addresses), and callers asking for an address already being looked up
// share that look-up. A caller beyond the bound is answered "not listed" at
// once, and the trace counts it.

// Installs the look-up (blocking and asynchronous forms) for the listeners
// and the host identity. Called once from main.
void APP_register_blocklist_services();

namespace qor {
// Forgets the kept answers (tests).
void blocklist_reset_cache();
// Callers answered "not listed" because the bound was reached.
unsigned blocklist_over_bound_count();
}  // namespace qor
