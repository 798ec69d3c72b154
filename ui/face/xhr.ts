// GET over XMLHttpRequest. Qt 6.4 WebEngine refuses fetch() of the app's own app:// resources ("URL scheme
// "app" is not supported") while XHR reaches them, so the face models are loaded this way wherever they live.
//   xhrGetJson(url): Promise<unknown>
//   xhrGetArrayBuffer(url): Promise<ArrayBuffer>
// Both reject with an Error naming the address and the cause.

function xhrGet(url: string, responseType: 'json' | 'arraybuffer'): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url);
    request.responseType = responseType;
    request.onload = () => {
      if (request.status < 200 || request.status >= 300) {
        reject(new Error(`Could not load ${url} (status ${request.status})`));
      } else if (request.response === null) {
        // A JSON body that does not parse arrives as null.
        reject(new Error(`Could not read ${url}`));
      } else {
        resolve(request.response);
      }
    };
    request.onerror = () => reject(new Error(`Could not load ${url}`));
    request.onabort = () => reject(new Error(`Loading ${url} was aborted`));
    request.send();
  });
}

export async function xhrGetJson(url: string): Promise<unknown> {
  return xhrGet(url, 'json');
}

export async function xhrGetArrayBuffer(url: string): Promise<ArrayBuffer> {
  return (await xhrGet(url, 'arraybuffer')) as ArrayBuffer;
}
