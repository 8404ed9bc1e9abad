/*
 * Keeps the settings as plain lists and values without locking, so changing them while another
 * thread reads needs synchronisation outside. The constructor supplies defaults and the add
 * methods append to them, so a caller wanting an exact set clears first and then adds. The order
 * of adding is the order in the generated header text, and duplicates are kept, so they show up
 * twice there.
 */
#pragma once
// What the dialog layer accepts and how it presents itself: methods (the Allow list), body types
// per method, content encodings, option tags, URI schemes, User-Agent, default From, digest
// credentials and registration/stale-call times.
#include <map>
#include <vector>

#include "sip/Headers.h"
#include "sip/NameAddr.h"

namespace sip {

class MasterProfile {
 public:
  struct DigestCredential {
    Data realm;
    Data user;
    Data password;
  };
  enum ReliableProvisionalMode { Never = 0 };

  MasterProfile();

  // Drops the constructor's defaults too: until something is added, no method is supported and the
  // Allow text is empty. The body types stored per method are left as they are.
  void clearSupportedMethods() { methods_.clear(); }
  void addSupportedMethod(const Data& method) { methods_.push_back(method); }
  bool isMethodSupported(const Data& method) const;
  Data getAllowedMethodsData() const;  // "REGISTER, INVITE, ..."

  // Indexing creates the list when a method gets its first type. Body types have no clear, so this
  // can only widen what the constructor set up.
  void addSupportedMimeType(const Data& method, const Mime& type) { mimes_[method].push_back(type); }
  bool isMimeTypeSupported(const Data& method, const Mime& type) const;
  Data getSupportedMimeTypesData(const Data& method) const;

  void clearSupportedEncodings() { encodings_.clear(); }
  void addSupportedEncoding(const Data& e) { encodings_.push_back(e); }
  bool isContentEncodingSupported(const Data& e) const;
  Data getSupportedEncodingsData() const;

  void clearSupportedOptionTags() { optionTags_.clear(); }
  void addSupportedOptionTag(const Data& t) { optionTags_.push_back(t); }
  bool isOptionTagSupported(const Data& t) const;

  void clearSupportedSchemes() { schemes_.clear(); }
  void addSupportedScheme(const Data& s) { schemes_.push_back(s); }
  bool isSchemeSupported(const Data& s) const;

  // Never is the sole mode, so these two setters have nothing to store.
  void setUacReliableProvisionalMode(ReliableProvisionalMode) {}
  void setUasReliableProvisionalMode(ReliableProvisionalMode) {}
  void setAllowBadRegistrationEnabled(bool on) { allowBadRegistration_ = on; }
  bool getAllowBadRegistrationEnabled() const { return allowBadRegistration_; }

  void setUserAgent(const Data& ua) { userAgent_ = ua; }
  const Data& getUserAgent() const { return userAgent_; }
  void setDefaultStaleCallTime(int seconds) { staleCallTime_ = seconds; }
  int getDefaultStaleCallTime() const { return staleCallTime_; }
  void setDefaultFrom(const NameAddr& from) { from_ = from; }
  const NameAddr& getDefaultFrom() const { return from_; }
  void clearDigestCredentials() { credentials_.clear(); }
  void setDigestCredential(const Data& realm, const Data& user, const Data& password);
  // The credential for realm, or the only one when there is a single credential.
  const DigestCredential* getDigestCredential(const Data& realm) const;
  void setDefaultRegistrationTime(int s) { registrationTime_ = s; }
  int getDefaultRegistrationTime() const { return registrationTime_; }
  void setDefaultRegistrationRetryTime(int s) { registrationRetry_ = s; }
  int getDefaultRegistrationRetryTime() const { return registrationRetry_; }

 private:
  std::vector<Data> methods_;
  std::map<Data, std::vector<Mime>> mimes_;
  std::vector<Data> encodings_;
  std::vector<Data> optionTags_;
  std::vector<Data> schemes_;
  bool allowBadRegistration_ = false;
  Data userAgent_;
  int staleCallTime_ = 180;
  NameAddr from_;
  // getDigestCredential returns pointers into this vector, so none may be held across a clear or
  // the adding of a new realm.
  std::vector<DigestCredential> credentials_;
  int registrationTime_ = 3600;
  int registrationRetry_ = 0;
};

}  // namespace sip
