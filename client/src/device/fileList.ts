// Why a device's file list could not be read, as a sentence for the panel. Pure. The server
// answers a device without RDM file transfer with an internal error or a NACK text, a slow
// device with a time-out; neither is a fault the user can mend by trying again.
import { explain, type ApiError } from '../api/errors';

export interface FileListRefusal {
  sentence: string;
  detail: string; // the server's own words, shown small, when they add anything
  retry: boolean;
}

const noTransfer = /not support|unsupported|unknown_pid|unknown pid|no file|file transfer|nack|INTERNAL_ERROR/i;

export function fileListRefusal(error: ApiError, deviceName: string): FileListRefusal {
  const detail = error.message.trim();
  if (error.code === 'runtime_inactive' || error.code === 'forbidden') {
    const { sentence } = explain(error);
    return { sentence, detail: '', retry: false };
  }
  if (error.code === 'disconnected' || error.code === 'unreachable')
    return { sentence: 'The connection to the server was lost before the device answered.', detail, retry: true };
  if (error.code === 'timeout')
    return {
      sentence: `${deviceName} did not list its files in time. It may not offer RDM file transfer.`,
      detail,
      retry: true,
    };
  if (error.status === 404 || error.code === '404' || error.code === 'NOT_FOUND' || /device not found/i.test(detail))
    return { sentence: `The server cannot reach ${deviceName} now: it is offline or no longer in the network.`, detail, retry: true };
  if (error.code === 'INTERNAL_ERROR' || error.status >= 500 || noTransfer.test(detail))
    return {
      sentence: `${deviceName} does not offer RDM file transfer: it holds no files that can be listed, uploaded or downloaded.`,
      detail,
      retry: true,
    };
  return { sentence: `The file list of ${deviceName} could not be read.`, detail, retry: true };
}
