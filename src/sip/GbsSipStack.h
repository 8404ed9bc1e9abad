#pragma once
// The process's SIP stack and its thread. The dialog layer is built over it; transports are
// added through the dialog layer. A congestion manager sheds new requests once the expected wait
// of the SIP thread's queue passes 200 ms.

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "sip/SipStack.h"

class GbsSipStack : public SingleT<GbsSipStack> {
public:
    GbsSipStack();
    ~GbsSipStack() override;

    // Sends the stack's log to its file and starts the SIP thread.
    SStatus init();
    // Stops the SIP thread; returns once it has ended.
    void release();
    sip::SipStack& getSipStack();

private:
    // declared first so that it outlives the stack that uses it
    sip::GeneralCongestionManager _congestion;
    sip::SipStack _stack;
};
