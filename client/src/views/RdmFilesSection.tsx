// The files an RDM device holds (E1.37-4): list, upload, download, each with its progress.
import { useState } from 'preact/hooks';

import type { ApiError } from '../api/errors';
import { ErrorNote, useAction, Verdict } from '../components/Action';
import { fileListRefusal } from '../device/fileList';
import { cancelTransfer, downloadRdmFile, files, listFiles, transfer, uploadRdmFile } from '../store/rdmFiles';

// A file list that could not be read: what it means for this device, in a sentence.
function FileListNote({ error, name, retry }: { error: ApiError; name: string; retry(): void }) {
  if (error.code === 'runtime_inactive' || error.code === 'forbidden') return <ErrorNote error={error} retry={retry} />;
  const refusal = fileListRefusal(error, name);
  return (
    <p class="note note-error" role="alert" data-testid="rdm-files-refused">
      <span>{refusal.sentence}</span>
      {refusal.detail && <span class="muted">{` The server said: ${refusal.detail}`}</span>}{' '}
      {refusal.retry && (
        <button type="button" onClick={retry}>
          Try again
        </button>
      )}
    </p>
  );
}

export function RdmFilesSection({ id, name, ask }: { id: string; name: string; ask(p: { title: string; detail: string; confirm: string; run(): void }): void }) {
  const [listing, list] = useAction(() => listFiles(id));
  const [cancelling, cancel] = useAction(() => cancelTransfer(id));
  const [chosen, setChosen] = useState<Record<number, File | null>>({});
  const shown = files.value?.deviceId === id ? files.value : null;
  const t = transfer.value?.deviceId === id ? transfer.value : null;
  return (
    <section class="panel-section" data-testid="rdm-files">
      <h2>Files on the device</h2>
      <button type="button" onClick={() => void list()} disabled={listing.phase === 'sending'}>
        {shown ? 'List files again' : 'List files'}
      </button>{' '}
      {listing.phase === 'failed' ? (
        <FileListNote error={listing.error} name={name} retry={() => void list()} />
      ) : (
        <Verdict state={listing} />
      )}
      {shown && listing.phase !== 'failed' && (
        <table class="panel-table">
          <tbody>
            {shown.list.map((file) => (
              <tr key={file.fileId} data-file={file.fileId}>
                <td class="num">{file.fileId}</td>
                <td>{`${file.description}${file.suffix ? ` (.${file.suffix})` : ''}`}</td>
                <td>
                  {file.downloadable && (
                    <button type="button" disabled={t?.state === 'running'} onClick={() => void downloadRdmFile(id, file)}>
                      Download
                    </button>
                  )}
                  {file.writable && (
                    <>
                      {' '}
                      <input type="file" name={`rdm-file-${file.fileId}`} onChange={(e) => setChosen({ ...chosen, [file.fileId]: e.currentTarget.files?.[0] ?? null })} />
                      <button
                        type="button"
                        disabled={!chosen[file.fileId] || t?.state === 'running'}
                        onClick={() => {
                          const picked = chosen[file.fileId];
                          if (!picked) return;
                          ask({
                            title: `Replace file ${file.fileId} (${file.description}) on ${name}?`,
                            detail: `${picked.name}, ${picked.size} bytes. The device stores it in place of its current file.`,
                            confirm: `Upload to ${name}`,
                            run: () => void uploadRdmFile(id, file.fileId, picked),
                          });
                        }}
                      >
                        Upload…
                      </button>
                    </>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {shown?.truncated && <p class="muted">The device lists more files than were read.</p>}
      {t && (
        <div class="upload-state" role="status" data-testid="rdm-transfer" data-state={t.state}>
          <span>{`${t.direction === 'upload' ? 'Upload of' : 'Download of'} file ${t.fileId}: `}</span>
          <progress max={Math.max(t.total, 1)} value={t.transferred} />{' '}
          <span>
            {t.state === 'running'
              ? `${t.transferred} of ${t.total || '?'} bytes${t.phase ? `, ${t.phase}` : ''}${t.remainingMs ? `, about ${Math.ceil(t.remainingMs / 1000)} s left` : ''}`
              : t.message}
          </span>
          {t.state === 'running' && (
            <button type="button" onClick={() => void cancel()} disabled={cancelling.phase === 'sending'}>
              Stop the transfer
            </button>
          )}
          {t.error && <ErrorNote error={t.error} />}
          <Verdict state={cancelling} />
        </div>
      )}
    </section>
  );
}
