#pragma once
// Access tickets (pases) for the rendezvous server, fetched with POST /pase and cached in
// Estado: the account ticket (account credential, personal device) for the viewer's calls and
// the owner's registration, and the company ticket (device credential) for the registration
// of a company device. Each is fetched again only when it is about to expire. A 401 means the
// credential is no longer valid: the app forgets what belongs to it.
//
// Neither fetch reports an error: every failure gives none, and the caller goes on without a
// ticket. No lock is held across a request; two fetches at once may both ask, and the ticket
// stored last wins.

#include <cstdint>
#include <optional>
#include <string>

#include "app/registros.h"

namespace app {

class Estado;

// A cached ticket is used while now + MARGEN_PASE is before its expiry.
inline constexpr std::uint64_t MARGEN_PASE = 600;
bool pase_vigente(const PaseGuardado& p, std::uint64_t ahora);

// The account ticket. A 401 deletes the account credential (only that entry) and signs the
// account out; every ticket reply carries the account, which is kept.
std::optional<std::string> obtener_pase(Estado& e);

// The body of an in-process host's ticket hook: `empresa` is whether this computer belonged
// to a company when the hosting started. Personal: the account ticket. Company: the company
// ticket; a 401 ends the membership (device credential, secret and owner's password deleted,
// shift, company and unattended flag gone, settings saved); a reply's company, when it
// differs, is kept.
std::optional<std::string> obtener_pase_desatendido(Estado& e, bool empresa);

}  // namespace app
