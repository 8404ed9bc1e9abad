#pragma once
// Digest authentication (RFC 2617 MD5): the server side (challenges and checks requests such as
// REGISTER), the client side (answers 401/407 to our own requests), the domain matcher and the
// in-memory registration database.
#include <map>
#include <mutex>
#include <vector>

#include "sip/DumCommand.h"

namespace sip {

class DialogUsageManager;

// Lower-case hexadecimal MD5 of the text.
Data md5Hex(std::string_view text);

// Digest response for the given A1 hash (RFC 2617; qop "auth" or none).
Data digestResponse(const Data& a1, const Data& method, const Data& uri, const Auth& credentials);

// The credential looked up for a request; posted back by ServerAuthManager::requestCredential.
class UserAuthInfo : public Message {
 public:
  enum Mode { RetrievedA1, UserUnknown, Error };
  UserAuthInfo(const Data& user, const Data& realm, const Data& a1, const Data& transactionToken)
      : user_(user), realm_(realm), a1_(a1), token_(transactionToken), mode_(a1.empty() ? UserUnknown : RetrievedA1) {}
  const Data& getUser() const { return user_; }
  const Data& getRealm() const { return realm_; }
  const Data& getA1() const { return a1_; }
  const Data& getTransactionId() const { return token_; }
  Mode getMode() const { return mode_; }

 private:
  Data user_, realm_, a1_, token_;
  Mode mode_;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool isMyDomain(const Data& domain) const = 0;
  virtual void addDomain(const Data&) {}
  virtual void removeDomain(const Data&) {}
};

class ServerAuthManager {
 public:
  ServerAuthManager(DialogUsageManager& dum, Postable* incomingTarget = nullptr, bool challengeThirdParties = false,
                    const Data& staticRealm = Data());
  virtual ~ServerAuthManager() = default;

  virtual bool useAuthInt() const { return false; }
  virtual bool rejectBadNonces() const { return false; }
  // True: 407 with Proxy-Authenticate; false: 401 with WWW-Authenticate.
  virtual bool proxyAuthenticationMode() const { return true; }
  // Whether a request without credentials is challenged.
  virtual bool requiresChallenge(const SipMessage& msg) { return (void)msg, true; }
  virtual bool authorizedForThisIdentity(const Data& user, const Data& realm, const Uri& fromUri) {
    return (void)user, (void)realm, (void)fromUri, true;
  }
  virtual Data getChallengeRealm(const SipMessage& msg);
  virtual bool isMyRealm(const Data& realm);
  // Looks the user up and posts a UserAuthInfo (with the A1 hash, or empty when unknown) to the
  // dialog layer with the same transaction token.
  virtual void requestCredential(const Data& user, const Data& realm, const SipMessage& msg,
                                 const Data& transactionToken) = 0;
  virtual void onAuthSuccess(const SipMessage&) {}
  virtual void onAuthFailure(int reason, const SipMessage&) { (void)reason; }

 protected:
  DialogUsageManager& dum_;
  Data staticRealm_;
};

// Answers challenges to our requests with the profile's digest credential.
class ClientAuthManager {
 public:
  virtual ~ClientAuthManager() = default;
  // Adds credentials for the challenge in response to request; false when there is no credential
  // or the same challenge was already answered.
  virtual bool handle(SipMessage& request, const SipMessage& response, const class MasterProfile& profile);
};

struct ContactRecord {
  Data contact;       // name-address text
  int64_t expiresAt;  // seconds since the epoch
};

class RegistrationPersistenceManager {
 public:
  virtual ~RegistrationPersistenceManager() = default;
  virtual void addOrRefresh(const Data& aor, const Data& contact, int64_t expiresAt) = 0;
  virtual void remove(const Data& aor, const Data& contact) = 0;
  virtual void removeAll(const Data& aor) = 0;
  virtual std::vector<ContactRecord> getContacts(const Data& aor) = 0;
};

class InMemoryRegistrationDatabase : public RegistrationPersistenceManager {
 public:
  explicit InMemoryRegistrationDatabase(bool checkExpiry = false) : checkExpiry_(checkExpiry) {}
  void addOrRefresh(const Data& aor, const Data& contact, int64_t expiresAt) override;
  void remove(const Data& aor, const Data& contact) override;
  void removeAll(const Data& aor) override;
  std::vector<ContactRecord> getContacts(const Data& aor) override;

 private:
  bool checkExpiry_;
  std::mutex mutex_;
  std::map<Data, std::vector<ContactRecord>> db_;
};

}  // namespace sip
