/*
 * Keeps one instance per user through a named local socket. The running instance listens on the
 * key; a later start connects, writes "activate" and waits for the reply disconnect. On the
 * listening side each connection that sends text beginning with "activate" raises
 * activationRequested.
 */
#include "Tonwick/App/SingleInstance.hpp"

#include <unistd.h>

#include <QLocalSocket>

namespace Tonwick {

SingleInstance::SingleInstance(QString key, QObject* parent)
    : QObject(parent), key_(key.isEmpty() ? defaultKey() : std::move(key)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // Any message starting with "activate" counts; the socket is then closed, and its
        // disconnected signal deletes it.
        if (socket->readAll().startsWith("activate")) emit activationRequested();
        socket->disconnectFromServer();
      });
    }
  });
}

QString SingleInstance::defaultKey() {
  // The user id in the name keeps users of one machine apart.
  return QStringLiteral("tonwick-%1").arg(::getuid());
}

bool SingleInstance::notifyRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(key_);
  // Each wait is bounded at 500 ms; once connected, the result is true whatever the later waits
  // return.
  if (!socket.waitForConnected(500)) return false;
  socket.write("activate\n");
  socket.waitForBytesWritten(500);
  socket.waitForDisconnected(500);
  return true;
}

bool SingleInstance::listen() {
  // UserAccessOption limits the socket to the current user.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (server_.listen(key_)) return true;
  // A socket left by an instance that crashed: nobody answers on it.
  QLocalServer::removeServer(key_);
  return server_.listen(key_);
}

}  // namespace Tonwick
