/*
 * Credentials on the host: each thread acts with init_cred unless a test gave it others.
 */
#pragma once

struct cred;

namespace host {

/* The credentials current_cred() returns on this thread; NULL goes back to init_cred. */
void set_current_cred(const struct cred *cred);

} /* namespace host */
