// Message data taken by the receive routine.
//
// SMTP data normally go to the DATA worker, which owns the socket: data that
// came in the same chunk as DATA (or after a pipelined MAIL, RCPT, DATA) are
// handed to it in the hand-over buffer, so one reader takes each message.
// This path runs only when message data reach the host thread while no
// worker holds the socket (the worker could not be started): the host thread
// then spools the data itself, chunk by chunk, with the same spooler, and
// once the message is complete a delivery thread delivers it and answers.
// Commands after the message wait until that answer is out.
#include <memory>

#include "core/Status.h"
#include "platform/Threads.h"
#include "server/AppCmdProcessor.h"
#include "smtp/DeliverMessage.h"
#include "smtp/SmtpData.h"

struct SmtpDataTake {
    explicit SmtpDataTake(AppCmdProcessor& session) : spool(session) {}
    SmtpSpooler spool;
};

void AppCmdProcessor::TakeSmtpMessageData(std::string& chunk)
{
    try {
        t_last_activity = APP_tick_ms();
        if (!p_data_take) p_data_take = std::make_shared<SmtpDataTake>(*this);
        SmtpSpooler& spool = p_data_take->spool;
        std::size_t used = spool.Feed(chunk);
        chunk.erase(0, used);
        if (!spool.Complete()) return;

        i_expecting_data = 0;
        std::shared_ptr<SmtpDataTake> take = std::move(p_data_take);
        SmtpSpooler::Outcome outcome = take->spool.Finish();
        if (outcome != SmtpSpooler::Outcome::stored) {
            SendDirectMsgThread(APP_smtp_refuse_data(*this, outcome, /*notify_sender=*/false));
            return;
        }
        s_reply.clear();
        // Counted before the thread starts, like a command worker; input
        // stays paused until the delivery thread has answered.
        SessionPtr self = shared_from_this();
        i_running.fetch_add(1);
        i_threads.fetch_add(1);
        input_paused_ = true;
        if (!start_counted_thread("qor-deliver", i_threads_workers, [self] { APP_SMTP_DELIVER_MAILS(self); })) {
            i_running.fetch_sub(1);
            i_threads.fetch_sub(1);
            input_paused_ = false;
            ESMTP_ZZZZ_Deliver_EML();
            SendDirectMsgThread(APP_delivery_reply(*this));
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::OnReceive");
    }
}
