/*
 * Computes MD5 digest responses, answers authentication challenges to our own requests, and keeps
 * registered contacts in memory. ClientAuthManager::handle reads the challenge from a 401 or 407,
 * looks up a credential for its realm and writes the answer into the request, with digestResponse
 * and md5Hex doing the hashing. ServerAuthManager supplies default choices of realm for the server
 * side. The registration database is independent of both and guards its map with one mutex, held
 * for the whole of each operation.
 */
#include "sip/Auth.h"

#include <openssl/evp.h>

#include <ctime>
#include <random>

#include "sip/DialogUsageManager.h"
#include "sip/MasterProfile.h"

namespace sip {

Data md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  Data out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Reads nonce, nc, cnonce and qop from c, so the caller must set them first. Without qop the hash
// covers only A1, nonce and HA2, the older form for servers that offer no qop.
Data digestResponse(const Data& a1, const Data& method, const Data& uri, const Auth& c) {
  Data ha2 = md5Hex(method + ":" + uri);
  Data qop = c.get("qop");
  if (qop.empty()) return md5Hex(a1 + ":" + c.get("nonce") + ":" + ha2);
  return md5Hex(a1 + ":" + c.get("nonce") + ":" + c.get("nc") + ":" + c.get("cnonce") + ":" + qop + ":" + ha2);
}

ServerAuthManager::ServerAuthManager(DialogUsageManager& dum, Postable*, bool, const Data& staticRealm)
    : dum_(dum), staticRealm_(staticRealm) {}

// A configured realm wins; otherwise the realm follows the host in the request URI and can differ
// between requests.
Data ServerAuthManager::getChallengeRealm(const SipMessage& msg) {
  if (!staticRealm_.empty()) return staticRealm_;
  return msg.requestUri().host();
}

// Without a domain matcher, every realm counts as ours.
bool ServerAuthManager::isMyRealm(const Data& realm) {
  if (auto* m = dum_.getDomainMatcher()) return m->isMyDomain(realm);
  return true;
}

// The request is changed only by the last step, so a false return leaves it as it was. Only Digest
// with MD5 is answered; a missing algorithm means MD5.
bool ClientAuthManager::handle(SipMessage& request, const SipMessage& response, const MasterProfile& profile) {
  bool proxy = response.statusCode() == 407;
  Data challengeText = response.header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (challengeText.empty()) return false;
  Auth challenge;
  try {
    challenge = Auth::parse(challengeText);
  } catch (const ParseException&) {
    return false;
  }
  if (!isEqualNoCase(challenge.scheme, "Digest")) return false;
  Data algorithm = challenge.get("algorithm");
  if (!algorithm.empty() && !isEqualNoCase(algorithm, "MD5")) return false;
  Data realm = challenge.get("realm");
  const auto* cred = profile.getDigestCredential(realm);
  if (!cred) return false;
  const char* header = proxy ? "Proxy-Authorization" : "Authorization";
  // the same nonce answered before means the credential was refused
  Data previous = request.header(header);
  if (!previous.empty()) {
    try {
      Auth old = Auth::parse(previous);
      // stale=true means that the nonce was too old, not that the password was wrong, so another
      // try is worthwhile. An earlier header that can't be parsed does not block the answer
      // either.
      if (old.get("nonce") == challenge.get("nonce") && !isEqualNoCase(challenge.get("stale"), "true")) return false;
    } catch (const ParseException&) {
    }
  }
  Auth c;
  c.scheme = "Digest";
  c.set("username", cred->user);
  c.set("realm", realm);
  c.set("nonce", challenge.get("nonce"));
  // This one string goes into both the uri field and the hash; if they differed, the server would
  // compute another response.
  Data uri = request.requestUri().toString();
  c.set("uri", uri);
  auto qops = challenge.get("qop");
  if (!qops.empty()) {
    if (qops.find("auth") == Data::npos) return false;
    // One generator per thread, so concurrent callers need no lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    c.set("qop", "auth");
    c.set("nc", "00000001");
    c.set("cnonce", std::to_string(rng()));
  }
  Data a1 = md5Hex(cred->user + ":" + realm + ":" + cred->password);
  // Must come after qop, nc and cnonce are set, since digestResponse takes them from c.
  c.set("response", digestResponse(a1, request.method(), uri, c));
  c.set("algorithm", "MD5");
  // The server expects opaque back unchanged.
  if (challenge.exists("opaque")) c.set("opaque", challenge.get("opaque"));
  request.setHeader(header, c.toString());
  return true;
}

// Contacts are matched by exact text, so two spellings of one address become two records. A known
// contact only gets the new expiry and keeps its place in the list.
void InMemoryRegistrationDatabase::addOrRefresh(const Data& aor, const Data& contact, int64_t expiresAt) {
  std::lock_guard lock(mutex_);
  auto& list = db_[aor];
  for (auto& r : list)
    if (r.contact == contact) {
      r.expiresAt = expiresAt;
      return;
    }
  list.push_back({contact, expiresAt});
}

void InMemoryRegistrationDatabase::remove(const Data& aor, const Data& contact) {
  std::lock_guard lock(mutex_);
  auto it = db_.find(aor);
  if (it == db_.end()) return;
  std::erase_if(it->second, [&](const ContactRecord& r) { return r.contact == contact; });
  // Drops the aor with its last contact, so the map does not gather empty lists.
  if (it->second.empty()) db_.erase(it);
}

void InMemoryRegistrationDatabase::removeAll(const Data& aor) {
  std::lock_guard lock(mutex_);
  db_.erase(aor);
}

// Returns a copy made under the lock, which later changes don't affect. With checkExpiry_ set, the
// call also deletes expired records from the database; a contact whose expiresAt equals now is
// already expired. Without it, old records are returned too.
std::vector<ContactRecord> InMemoryRegistrationDatabase::getContacts(const Data& aor) {
  std::lock_guard lock(mutex_);
  auto it = db_.find(aor);
  if (it == db_.end()) return {};
  if (checkExpiry_) {
    int64_t now = int64_t(std::time(nullptr));
    std::erase_if(it->second, [&](const ContactRecord& r) { return r.expiresAt <= now; });
  }
  return it->second;
}

}  // namespace sip
